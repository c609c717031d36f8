#pragma once

// The argument reader of settings_set.

#include <larkspine/mail/desktop/settings/settings.hpp>
#include <larkspine/mail/desktop/wire/args.hpp>

#include <expected>
#include <string>

namespace larkspine::mail::desktop {

// `settings`: either form that decode_settings takes.
[[nodiscard]] std::expected<DesktopSettings, std::string> read_settings(commands::Args& args);

}  // namespace larkspine::mail::desktop
