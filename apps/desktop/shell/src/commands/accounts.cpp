/*
 * Lists the stored accounts and looks up the provider preset for an address. A handler decodes the
 * arguments and passes a typed input, the body and a JSON writer to make_body; a decoding error
 * returns before that.
 */
#include "larkspine/mail/desktop/commands/accounts.hpp"

#include <larkspine/mail/core/presets.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include "handlers.hpp"

namespace larkspine::mail::desktop::commands {

Result<std::vector<AccountView>> accounts_list(CommandContext& context, NoArguments) {
  auto accounts = store::list_accounts(context.state.accounts);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  std::vector<AccountView> views;
  views.reserve(accounts->size());
  for (const auto& account : *accounts) views.push_back(account_view(account));
  return views;
}

Result<std::optional<ProviderPresetView>> provider_preset(CommandContext&, ProviderPresetInput input) {
  const auto preset = provider_preset_for_address(input.address);
  // An address without a preset is a success with an empty optional, not an error.
  if (!preset) return std::optional<ProviderPresetView>{};
  return std::optional<ProviderPresetView>{clone_provider_preset(*preset)};
}

namespace handlers {

// The body is named with commands:: because the plain name would find this handler.
Decoded accounts_list(Args&) { return make_body(commands::accounts_list, NoArguments{}, accounts_to_json); }

Decoded provider_preset(Args& args) {
  auto address = args.text("address");
  if (!address) return std::unexpected(address.error());
  return make_body(commands::provider_preset, ProviderPresetInput{std::move(*address)}, optional_preset_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
