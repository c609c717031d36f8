// Character-class and search helpers shared by the MIME modules, on top of
// the core text module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::mime::text {

// U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Bidirectional embeddings, overrides, isolates and marks, zero-width and other
// invisible format characters: removed from every shown name, since they hide
// or reorder what the reader sees.
constexpr bool is_invisible_format(char32_t cp) {
  return cp == 0x00AD || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// ASCII case-insensitive search; `needle` must be lower case.
std::size_t ifind(std::string_view haystack, std::string_view needle, std::size_t from = 0);
inline bool icontains(std::string_view haystack, std::string_view needle) {
  return ifind(haystack, needle) != std::string_view::npos;
}
bool istarts_with(std::string_view s, std::string_view prefix);

bool contains_white_space(std::string_view s);
bool is_blank(std::string_view s);  // empty or only White_Space

}  // namespace larkspine::mail::mime::text
