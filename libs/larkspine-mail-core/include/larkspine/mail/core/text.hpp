// Text helpers shared by every library: UTF-8 decoding (strict and replacing)
// and encoding, the Unicode White_Space set, and ASCII case helpers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t code_point = kReplacementCharacter;
  std::size_t length = 1;  // bytes taken, at least 1
  bool well_formed = false;

  bool operator==(const Utf8Char&) const = default;
};

// Replacing mode: decodes the character starting at byte `pos` (pos < text.size()).
// Bytes that are not a well-formed character (overlong forms, surrogates, values
// past U+10FFFF, cut sequences, stray bytes) read as one U+FFFD, not well formed,
// covering the longest start of a well-formed sequence there (at least one byte),
// so the byte that breaks a sequence is read again as the next character.
[[nodiscard]] Utf8Char decode_utf8_char(std::string_view text, std::size_t pos);

// Strict mode: the well-formed character at `pos`, nothing when the bytes there are not one.
[[nodiscard]] std::optional<Utf8Char> decode_utf8_char_strict(std::string_view text, std::size_t pos);

// Well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The text with each maximal ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `code_point`; a surrogate or a value past U+10FFFF
// is written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// The longest prefix of at most `max_bytes` that ends on a character boundary
// (a byte that is not a continuation byte 0x80-0xBF starts a character).
[[nodiscard]] std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// The Unicode White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t code_point) {
  return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 || code_point == 0xA0 ||
         code_point == 0x1680 || (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x2028 ||
         code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F || code_point == 0x3000;
}

// Remove White_Space characters from the start, the end or both ends; bytes
// that are not UTF-8 are not white space and stay.
[[nodiscard]] std::string_view trim_white_space_start(std::string_view text);
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text);
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

[[nodiscard]] constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
// ASCII letters lower-cased (upper-cased); every other byte unchanged.
[[nodiscard]] std::string to_ascii_lower(std::string_view text);
[[nodiscard]] std::string to_ascii_upper(std::string_view text);
// Equal when ASCII letters are compared without case.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);

// The value of a hexadecimal digit in either case; -1 for another character.
[[nodiscard]] constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Each "%XX" (two hexadecimal digits) as its byte, once; a "%" not followed
// by two digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace larkspine::mail
