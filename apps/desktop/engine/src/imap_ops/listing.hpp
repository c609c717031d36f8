#pragma once

// Reading one server mailbox: the newest messages as summaries, and the text
// search. Each call opens its own session and logs out; nothing is kept.

#include <larkspine/mail/core/error.hpp>
#include "model/messages.hpp"
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

// Parses each header block and sorts newest first (missing date as 0, then UID descending).
[[nodiscard]] std::vector<MessageSummary> parse_fetched_summaries(std::vector<imap::FetchedMetadata> items,
                                                                  std::uint32_t uid_validity);

namespace imap_ops {

// A server's answer for one mailbox: the summaries, and the UIDVALIDITY of
// the SELECT that their UIDs belong to (also when there are none).
struct ServerListing {
  std::uint32_t uid_validity = 0;
  std::vector<MessageSummary> summaries;
};

// The first UID of the listing window: 4 × limit UIDs (at least 50, at most
// 2000) below UIDNEXT, never below 1.
[[nodiscard]] std::uint32_t listing_window_start(std::uint32_t uid_next, std::uint32_t limit);

// SELECT, the header blocks of the window (peeked), newest first, the first
// `limit` of them.
[[nodiscard]] asio::awaitable<Result<ServerListing>> list_server_messages(policy::ServerLogin login,
                                                                          policy::TlsTrust trust, std::string mailbox,
                                                                          std::uint32_t limit);

// SELECT, UID SEARCH TEXT, then the summaries of the newest `limit` hits,
// newest first.
[[nodiscard]] asio::awaitable<Result<ServerListing>> search_server_messages(policy::ServerLogin login,
                                                                            policy::TlsTrust trust, std::string mailbox,
                                                                            std::string query, std::uint32_t limit);

}  // namespace imap_ops
}  // namespace larkspine::mail::desktop
