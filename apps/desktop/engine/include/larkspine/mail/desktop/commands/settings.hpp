#pragma once

// The settings commands.

#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/settings.hpp>

namespace larkspine::mail::desktop::commands {

[[nodiscard]] Result<DesktopSettings> settings_get(CommandContext& context, NoArguments input);

struct SettingsSetInput {
  DesktopSettings settings;
};
// Stores the clamped settings and answers them as stored.
[[nodiscard]] Result<DesktopSettings> settings_set(CommandContext& context, SettingsSetInput input);

}  // namespace larkspine::mail::desktop::commands
