#pragma once

// The folder commands' use cases: an account's folders listed live from the
// IMAP server and remembered, or answered from the store when the server
// cannot be reached; and the account's Archive folder.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/engine.hpp>
#include <larkspine/mail/desktop/model/mailbox.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

// The commands' bodies (no lock gate here). `now` stamps the rows written.
[[nodiscard]] asio::awaitable<Result<std::vector<MailboxEntry>>> mailboxes_list(state::AppState& state,
                                                                                ServerTrust trust,
                                                                                std::string account_id,
                                                                                std::int64_t now);
[[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> mailbox_archive_name(state::AppState& state,
                                                                                       ServerTrust trust,
                                                                                       std::string account_id);

}  // namespace larkspine::mail::desktop
