// Single characters of UTF-8 text (folder delimiters).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::store::detail {

// The first character of a (valid UTF-8) text; none for the empty text.
inline std::optional<char32_t> first_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return decode_utf8_char(text, 0).code_point;
}

inline std::string encode_code_point(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

}  // namespace larkspine::mail::store::detail
