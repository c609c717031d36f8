#include "parse/encoded_words.hpp"

#include <larkspine/mail/core/base64.hpp>

#include "text/unicode.hpp"

namespace larkspine::mail::mime::parse {
namespace {

constexpr bool is_word_char(char c) { return c != '?' && c != ' ' && c != '\t' && c != '\r' && c != '\n'; }

struct BWord {
  std::size_t start = 0, end = 0;  // "=?" to "?=" inclusive
  std::string_view charset, payload;
};

// The next "=?charset?B?payload?=" at or after `from`.
std::optional<BWord> next_b_word(std::string_view s, std::size_t from) {
  for (std::size_t at = s.find("=?", from); at != std::string_view::npos; at = s.find("=?", at + 1)) {
    std::size_t i = at + 2;
    const std::size_t charset_start = i;
    while (i < s.size() && is_word_char(s[i])) ++i;
    if (i == charset_start || i + 2 >= s.size() || s[i] != '?' || (s[i + 1] != 'B' && s[i + 1] != 'b') ||
        s[i + 2] != '?') {
      continue;
    }
    const std::size_t charset_end = i;
    i += 3;
    const std::size_t payload_start = i;
    while (i < s.size() && is_word_char(s[i])) ++i;
    if (i + 1 >= s.size() || s[i] != '?' || s[i + 1] != '=') continue;
    return BWord{at, i + 2, s.substr(charset_start, charset_end - charset_start),
                 s.substr(payload_start, i - payload_start)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> base64_words_as_q(std::string_view text) {
  std::optional<BWord> word = next_b_word(text, 0);
  if (!word) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t copied = 0;
  for (; word; word = next_b_word(text, word->end)) {
    out.append(text, copied, word->start - copied);
    out += "=?";
    out.append(word->charset);
    out += "?Q?";
    for (const std::uint8_t byte : base64_decode_mail(word->payload)) {
      if (text::is_ascii_alnum(static_cast<char>(byte))) {
        out.push_back(static_cast<char>(byte));
      } else {
        out.push_back('=');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
      }
    }
    out += "?=";
    copied = word->end;
  }
  out.append(text, copied);
  return out;
}

}  // namespace larkspine::mail::mime::parse
