#pragma once

// The account commands that run in the shell itself.

#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/model/account.hpp>

#include <optional>
#include <vector>

namespace larkspine::mail::desktop::commands {

// Every stored account, in the order the store lists them.
[[nodiscard]] Result<std::vector<Account>> accounts_list(CommandContext& context, NoArguments input);

// The built-in preset of the address's domain, or none.
[[nodiscard]] Result<std::optional<ProviderPresetView>> provider_preset(CommandContext& context,
                                                                        ProviderPresetInput input);

// The add with both server checks (the registry applies the lock gate).
[[nodiscard]] asio::awaitable<Result<Account>> account_add(CommandContext& context, AccountSetupInput input);

[[nodiscard]] Result<void> account_remove(CommandContext& context, AccountIdInput input);

}  // namespace larkspine::mail::desktop::commands
