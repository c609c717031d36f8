/*
 * Reads the settings as a snapshot of the shared state and writes them through its settings store,
 * whose errors go back unchanged.
 */
#include "usecases/settings.hpp"

#include <larkspine/mail/desktop/state/state.hpp>

namespace larkspine::mail::desktop {

Result<DesktopSettings> settings_get(commands::CommandContext& context, commands::NoArguments) {
  return state::settings_snapshot(context.state);
}

Result<DesktopSettings> settings_set(commands::CommandContext& context, DesktopSettings settings) {
  return store_settings(*context.state.settings, settings);
}

}  // namespace larkspine::mail::desktop
