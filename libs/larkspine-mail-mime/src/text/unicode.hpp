// Small UTF-8 and character-class helpers shared by the MIME modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace larkspine::mail::mime::text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes consumed, at least 1
};

// Decodes the character at `pos`; an invalid sequence yields U+FFFD for one byte.
Decoded decode_at(std::string_view s, std::size_t pos);

void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space.
constexpr bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

std::string to_ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// ASCII case-insensitive search; `needle` must be lower case.
std::size_t ifind(std::string_view haystack, std::string_view needle, std::size_t from = 0);
inline bool icontains(std::string_view haystack, std::string_view needle) {
  return ifind(haystack, needle) != std::string_view::npos;
}
bool istarts_with(std::string_view s, std::string_view prefix);

// Trims Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);
bool contains_white_space(std::string_view s);
bool is_blank(std::string_view s);  // empty or only White_Space

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string make_valid_utf8(std::string_view s);

}  // namespace larkspine::mail::mime::text
