/*
 * Cleans server text in one pass: a character is dropped, remembered as a pending blank, or copied
 * and counted.
 */
#include <larkspine/mail/policy/hostname.hpp>

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::policy {
namespace {

constexpr std::size_t kMaxVisible = 200;

// Controls and characters that are invisible or turn the text direction.
bool is_dropped(char32_t c) {
  // Asked first, so that a control counting as white space separates words instead of vanishing.
  if (is_white_space(c)) {
    return false;
  }
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
    return true;
  }
  return c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::optional<std::string> sanitize_display_text(std::string_view text) {
  std::string out;
  std::size_t visible = 0;
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const Utf8Char decoded = decode_utf8_char(text, pos);
    const char32_t c = decoded.code_point;
    pos += decoded.length;
    if (is_dropped(c)) {
      continue;
    }
    if (is_white_space(c)) {
      // Written only before the next visible character, so blanks at either end leave nothing: "
      // a   b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    // Blanks do not count towards the limit, so the result can hold more than 200 characters.
    if (visible == kMaxVisible) {
      break;
    }
    if (pending_blank) {
      out.push_back(' ');
      pending_blank = false;
    }
    if (!decoded.well_formed) {
      out.append("\xEF\xBF\xBD");  // malformed bytes are shown as U+FFFD, never passed on
    } else {
      out.append(text.substr(start, pos - start));
    }
    ++visible;
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace larkspine::mail::policy
