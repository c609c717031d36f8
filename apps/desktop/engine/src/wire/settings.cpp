#include "larkspine/mail/desktop/wire/settings.hpp"

namespace larkspine::mail::desktop {

std::expected<DesktopSettings, std::string> read_settings(commands::Args& args) {
  auto value = args.value("settings");
  if (!value) return std::unexpected(value.error());
  auto decoded = decode_settings(**value);
  if (!decoded) return std::unexpected(args.invalid("settings", decoded.error()));
  return decoded;
}

}  // namespace larkspine::mail::desktop
