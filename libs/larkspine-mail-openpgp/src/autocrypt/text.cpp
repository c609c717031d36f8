/*
 * Strips white space from UTF-8 text one decoded character at a time, and lowercases UTF-8 text
 * through ICU.
 */
#include <larkspine/mail/openpgp/text.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace larkspine::mail::openpgp {

std::string remove_unicode_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char decoded = decode_utf8_char(text, i);
    if (!is_white_space(decoded.code_point)) out.append(text.substr(i, decoded.length));
    // The loop ends only if decode_utf8_char reports a length of at least 1, for malformed bytes
    // too.
    i += decoded.length;
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace larkspine::mail::openpgp
