/*
 * Decodes one character reference at a time and returns nothing when there is none, which leaves
 * the caller to decide about the ampersand. The short form first finds the ";", then tries the
 * name table, then hands the same text to the numeric decoder.
 */
#include "text/entities.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "text/unicode.hpp"

namespace larkspine::mail::mime::text {
namespace {

constexpr std::array<std::pair<std::string_view, char32_t>, 9> kNames = {{
    {"lt", U'<'},
    {"gt", U'>'},
    {"amp", U'&'},
    {"quot", U'"'},
    {"apos", U'\''},
    {"nbsp", U' '},
    {"mdash", 0x2014},
    {"ndash", 0x2013},
    {"hellip", 0x2026},
}};

}  // namespace

std::optional<char32_t> decode_numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  unsigned base = 10;
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  // One '+' is skipped after the base prefix, so "#x+26" reads as 0x26, while "#+" has no digits
  // left and fails.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d = 0;
    if (is_ascii_digit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') {
      d = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + d;
    // Ends a long digit run early, so value stays far too small to overflow 64 bits in the next
    // step.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<Reference> decode_short_reference(std::string_view in, std::size_t pos) {
  // For "&amp;" at pos 0, semi stops at 4 and the returned end is 5.
  const std::size_t limit = std::min(in.size(), pos + 12);
  std::size_t semi = pos + 1;
  while (semi < limit && in[semi] != ';') ++semi;
  if (semi >= limit || semi == pos + 1) return std::nullopt;
  const std::string_view name = in.substr(pos + 1, semi - pos - 1);
  for (const auto& [entity, cp] : kNames) {
    if (ascii_iequals(name, entity)) return Reference{cp, semi + 1};
  }
  if (auto cp = decode_numeric_reference(name)) return Reference{*cp, semi + 1};
  return std::nullopt;
}

}  // namespace larkspine::mail::mime::text
