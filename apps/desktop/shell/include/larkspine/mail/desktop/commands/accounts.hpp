#pragma once

// The account commands that run in the shell itself.

#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/wire/accounts.hpp>

#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop::commands {

// Every stored account, in the order the store lists them.
[[nodiscard]] Result<std::vector<AccountView>> accounts_list(CommandContext& context, NoArguments input);

struct ProviderPresetInput {
  std::string address;
};
// The built-in preset of the address's domain, or none.
[[nodiscard]] Result<std::optional<ProviderPresetView>> provider_preset(CommandContext& context,
                                                                        ProviderPresetInput input);

}  // namespace larkspine::mail::desktop::commands
