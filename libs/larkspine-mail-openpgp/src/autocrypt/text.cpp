#include <larkspine/mail/openpgp/text.hpp>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace larkspine::mail::openpgp {
namespace {

// Decodes one code point at `i`; returns -1 for an invalid sequence (advancing one byte).
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  UChar32 cp = 0;
  int32_t offset = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), cp);
  i = static_cast<std::size_t>(offset);
  return cp;
}

}  // namespace

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const UChar32 cp = next_code_point(text, next);
    if (cp < 0 || !is_unicode_white_space(static_cast<char32_t>(cp))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t probe = start;
    const UChar32 cp = next_code_point(text, probe);
    if (cp < 0 || probe != end || !is_unicode_white_space(static_cast<char32_t>(cp))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string remove_unicode_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const UChar32 cp = next_code_point(text, i);
    if (cp >= 0 && is_unicode_white_space(static_cast<char32_t>(cp))) continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    const UChar32 cp = next_code_point(bytes, i);
    if (cp < 0) {
      out.append("\xEF\xBF\xBD");
      continue;
    }
    out.append(bytes.substr(start, i - start));
  }
  return out;
}

}  // namespace larkspine::mail::openpgp
