#pragma once

// Text helpers shared by the OpenPGP and PGP/MIME readers.

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspine::mail::openpgp {

// Unicode White_Space code point.
[[nodiscard]] bool is_unicode_white_space(char32_t cp);

// Trims Unicode White_Space (UTF-8 encoded) from both ends; invalid bytes are not white space.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

// Removes every Unicode White_Space character.
[[nodiscard]] std::string remove_unicode_white_space(std::string_view text);

[[nodiscard]] std::string ascii_lower(std::string_view text);

// Lower-cases with the simple Unicode mappings of the scripts that occur in domain names.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace larkspine::mail::openpgp
