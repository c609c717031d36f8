/*
 * Declares the folder commands as coroutines that take an account id and give their Result when
 * awaited.
 */
#pragma once

// The folder commands.

#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/model/account.hpp>
#include <larkspine/mail/desktop/model/mailbox.hpp>

#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop::commands {

// The context is held by reference, so it must outlive the coroutine; the input is passed by
// value.
[[nodiscard]] asio::awaitable<Result<std::vector<MailboxEntry>>> mailboxes_list(CommandContext& context,
                                                                                AccountIdInput input);
// An empty optional is a success without a name, distinct from an error.
[[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> mailbox_archive_name(CommandContext& context,
                                                                                       AccountIdInput input);

}  // namespace larkspine::mail::desktop::commands
