/*
 * Reads the `settings` argument by passing decode_settings to the arguments' own decoder.
 */
#include "wire/settings.hpp"

namespace larkspine::mail::desktop {

std::expected<DesktopSettings, std::string> read_settings(commands::Args& args) {
  return args.decoded("settings", decode_settings);
}

}  // namespace larkspine::mail::desktop
