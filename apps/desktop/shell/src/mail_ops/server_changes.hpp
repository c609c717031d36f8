#pragma once

// The operations that change one message on the IMAP server. Each opens its
// own session and logs out whatever happened; none touches the local store.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail::desktop::mail_ops {

// SELECTs `mailbox` on the open session and refuses when `expected` is
// missing, 0 or no longer the mailbox's UIDVALIDITY; answers the UIDVALIDITY.
[[nodiscard]] asio::awaitable<Result<std::uint32_t>> check_expected_uid_validity(imap::ImapSession& session,
                                                                                 std::optional<std::uint32_t> expected,
                                                                                 std::string_view mailbox);

[[nodiscard]] asio::awaitable<Result<void>> set_message_flags(policy::ServerLogin login, policy::TlsTrust trust,
                                                              std::optional<std::uint32_t> expected,
                                                              std::string mailbox, std::uint32_t uid, bool seen,
                                                              bool flagged, bool answered);

[[nodiscard]] asio::awaitable<Result<void>> move_message(policy::ServerLogin login, policy::TlsTrust trust,
                                                         std::optional<std::uint32_t> expected, std::string source,
                                                         std::uint32_t uid, std::string destination);

// True when the message went to the Trash, false when it was deleted in place.
[[nodiscard]] asio::awaitable<Result<bool>> delete_message(policy::ServerLogin login, policy::TlsTrust trust,
                                                           std::optional<std::uint32_t> expected, std::string mailbox,
                                                           std::uint32_t uid);

}  // namespace larkspine::mail::desktop::mail_ops
