/*
 * Reads and stores the desktop settings. Both commands answer with a `DesktopSettings` through the
 * same encoder, so a caller that sets them gets settings back in the form that `settings_get`
 * gives.
 */
#include "larkspine/mail/desktop/commands/settings.hpp"

#include <larkspine/mail/desktop/state.hpp>

#include "handlers.hpp"

namespace larkspine::mail::desktop::commands {

Result<DesktopSettings> settings_get(CommandContext& context, NoArguments) {
  return state::settings_snapshot(context.state);
}

Result<DesktopSettings> settings_set(CommandContext& context, SettingsSetInput input) {
  return store_settings(*context.state.settings, input.settings);
}

namespace handlers {

Decoded settings_get(Args&) { return make_body(commands::settings_get, NoArguments{}, settings_to_json); }

Decoded settings_set(Args& args) {
  auto value = args.value("settings");
  if (!value) return std::unexpected(value.error());
  // Settings that do not decode are refused here, before a body exists, so the store is not
  // reached.
  auto decoded = decode_settings(**value);
  if (!decoded) return std::unexpected(args.invalid("settings", decoded.error()));
  return make_body(commands::settings_set, SettingsSetInput{*decoded}, settings_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
