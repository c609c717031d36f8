#pragma once

// The folder commands' use cases: an account's folders listed live from the
// IMAP server and remembered, or answered from the store when the server
// cannot be reached; and the account's Archive folder.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/model/account.hpp>
#include <larkspine/mail/desktop/model/mailbox.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

// The commands' bodies (no lock gate here); the rows written are stamped
// with the context's clock.
[[nodiscard]] asio::awaitable<Result<std::vector<MailboxEntry>>> mailboxes_list(commands::CommandContext& context,
                                                                                AccountIdInput input);
[[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> mailbox_archive_name(
    commands::CommandContext& context, AccountIdInput input);

}  // namespace larkspine::mail::desktop
