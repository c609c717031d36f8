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
