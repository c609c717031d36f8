// Text scan of raw HTML for remote references and signs of active content.
#pragma once

#include <string_view>

#include "larkspine/mail/mime/sanitize.hpp"

namespace larkspine::mail::mime::sanitize {

[[nodiscard]] RemoteContentReport prescan_html(std::string_view html);

}  // namespace larkspine::mail::mime::sanitize
