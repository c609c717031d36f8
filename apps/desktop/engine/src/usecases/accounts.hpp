#pragma once

// The account commands' use cases, over the account functions of the store
// and the keychain.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/model/no_arguments.hpp>
#include <larkspine/mail/desktop/model/account.hpp>

#include <asio/awaitable.hpp>

#include <optional>
#include <vector>

namespace larkspine::mail::desktop {

// Every stored account, in the order the store lists them.
[[nodiscard]] Result<std::vector<Account>> accounts_list(commands::CommandContext& context,
                                                         commands::NoArguments input);

// The built-in preset of the address's domain, or none.
[[nodiscard]] Result<std::optional<ProviderPresetView>> provider_preset(commands::CommandContext& context,
                                                                        ProviderPresetInput input);

// The add with both server checks, stamped with the context's clock.
[[nodiscard]] asio::awaitable<Result<Account>> account_add(commands::CommandContext& context, AccountSetupInput input);

[[nodiscard]] Result<void> account_remove(commands::CommandContext& context, AccountIdInput input);

}  // namespace larkspine::mail::desktop
