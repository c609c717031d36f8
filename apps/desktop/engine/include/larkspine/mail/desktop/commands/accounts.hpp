#pragma once

// The account commands that run in the shell itself.

#include <larkspine/mail/desktop/accounts.hpp>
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

// Longest display name account_add takes.
inline constexpr std::size_t kMaxDisplayNameBytes = 1024;
// Longest server host name (a DNS name has at most 253 characters).
inline constexpr std::size_t kMaxHostBytes = 255;
// Longest login user name and password.
inline constexpr std::size_t kMaxLoginBytes = 1024;

// account_add's `input`, given as an object or as an array of the ten values
// in field order; TLS mode names and ports are checked here. The password's
// copy in `value` is wiped.
[[nodiscard]] std::expected<AccountSetupInput, json::Error> decode_account_setup_input(json::Json& value);

// The add with both server checks (the registry applies the lock gate).
[[nodiscard]] asio::awaitable<Result<AccountView>> account_add(CommandContext& context, AccountSetupInput input);

// The one argument of the account-scoped commands.
struct AccountIdInput {
  std::string account_id;
};
[[nodiscard]] Result<void> account_remove(CommandContext& context, AccountIdInput input);

}  // namespace larkspine::mail::desktop::commands
