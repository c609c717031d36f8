#pragma once

// The settings commands' use cases.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/model/no_arguments.hpp>
#include <larkspine/mail/desktop/settings/settings.hpp>

namespace larkspine::mail::desktop {

[[nodiscard]] Result<DesktopSettings> settings_get(commands::CommandContext& context, commands::NoArguments input);
// Stores the clamped settings and answers them as stored.
[[nodiscard]] Result<DesktopSettings> settings_set(commands::CommandContext& context, DesktopSettings settings);

}  // namespace larkspine::mail::desktop
