#pragma once

// Text helpers of the OpenPGP and PGP/MIME readers, on top of the core text module.

#include <string>
#include <string_view>

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::openpgp {

// Removes every Unicode White_Space character.
[[nodiscard]] std::string remove_unicode_white_space(std::string_view text);

// Lower-cases with the simple Unicode mappings of the scripts that occur in domain names.
[[nodiscard]] std::string unicode_lower(std::string_view text);

}  // namespace larkspine::mail::openpgp
