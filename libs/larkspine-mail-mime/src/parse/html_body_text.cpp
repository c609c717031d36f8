/*
 * Turns an HTML body into plain text in one pass from left to right. Each turn of the loop
 * consumes a comment, a tag, a run of plain bytes or one character, and appends what is to be
 * shown. Two pieces of state carry over between turns: white space seen but not yet written, and
 * the element whose content is being skipped. The result may hold "<" and "&" as ordinary
 * characters, so it must be escaped before it is used as HTML.
 */
#include "parse/html_body_text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "text/entities.hpp"
#include "text/unicode.hpp"

namespace larkspine::mail::mime::parse {
namespace {

// Named references commonly met in mail, beyond the ones of the short list.
constexpr std::array<std::pair<std::string_view, char32_t>, 44> kNamed = {{
    {"lt", U'<'},      {"gt", U'>'},       {"amp", U'&'},      {"quot", U'"'},    {"apos", U'\''},   {"nbsp", 0xA0},
    {"mdash", 0x2014}, {"ndash", 0x2013},  {"hellip", 0x2026}, {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122},
    {"euro", 0x20AC},  {"pound", 0xA3},    {"yen", 0xA5},      {"cent", 0xA2},    {"sect", 0xA7},    {"para", 0xB6},
    {"deg", 0xB0},     {"plusmn", 0xB1},   {"times", 0xD7},    {"divide", 0xF7},  {"laquo", 0xAB},   {"raquo", 0xBB},
    {"lsquo", 0x2018}, {"rsquo", 0x2019},  {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"sbquo", 0x201A}, {"bdquo", 0x201E},
    {"bull", 0x2022},  {"middot", 0xB7},   {"iexcl", 0xA1},    {"iquest", 0xBF},  {"shy", 0xAD},     {"zwnj", 0x200C},
    {"zwj", 0x200D},   {"thinsp", 0x2009}, {"ensp", 0x2002},   {"emsp", 0x2003},  {"auml", 0xE4},    {"ouml", 0xF6},
    {"uuml", 0xFC},    {"szlig", 0xDF},
}};

// `pos` is at the "&". For "&amp;" at 0 the semicolon is at 4, the name is "amp" and reading goes
// on at 5. Names are compared with their case, and without a semicolon there is no reference.
std::optional<text::Reference> decode_reference(std::string_view in, std::size_t pos) {
  // Leaves room for a name of 32 characters, so that a stray "&" costs a short look ahead and not
  // a scan of the body.
  const std::size_t limit = std::min(in.size(), pos + 34);
  std::size_t semi = pos + 1;
  while (semi < limit && in[semi] != ';' && (text::is_ascii_alnum(in[semi]) || in[semi] == '#')) ++semi;
  if (semi >= limit || in[semi] != ';' || semi == pos + 1) return std::nullopt;
  const std::string_view name = in.substr(pos + 1, semi - pos - 1);
  for (const auto& [entity, cp] : kNamed) {
    if (name == entity) return text::Reference{cp, semi + 1};
  }
  if (auto cp = text::decode_numeric_reference(name)) return text::Reference{*cp, semi + 1};
  return std::nullopt;
}

// Bytes that html_body_text can copy without looking closer. Whatever starts markup or a
// reference, may be white space or needs UTF-8 decoding must stay out.
constexpr bool plain_text_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && c != '<' && c != '&' && c != ' ' && !(b >= 0x09 && b <= 0x0D);
}

constexpr std::array<std::string_view, 4> kSkipped = {"head", "style", "script", "template"};

}  // namespace

std::string html_body_text(std::string_view in) {
  std::string out;
  // A blank is written only when more text follows on the same line, so runs collapse even across
  // tags: "a <b> b</b>" gives "a b".
  bool pending_space = false;
  // Blanks before the break are removed and a waiting one is forgotten, so no line starts or ends
  // with one.
  auto put_break = [&] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out.push_back('\n');
    pending_space = false;
  };
  // Empty outside skipped content; otherwise a view of the matching kSkipped entry.
  std::string_view skipping;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '<') {
      if (in.substr(i, 4) == "<!--") {
        const std::size_t close = in.find("-->", i + 4);
        // A comment that is never closed takes the rest of the input.
        i = close == std::string_view::npos ? in.size() : close + 3;
        continue;
      }
      std::size_t k = i + 1;
      const bool closing = k < in.size() && in[k] == '/';
      if (closing) ++k;
      const std::size_t name_start = k;
      while (k < in.size() && (text::is_ascii_alnum(in[k]) || in[k] == '-')) ++k;
      // A "<" that starts no tag, declaration or "<?" is text, as in "a < b". Inside skipped
      // content it is dropped.
      if (k == name_start && !(k < in.size() && (in[k] == '!' || in[k] == '?'))) {
        if (skipping.empty()) {
          if (pending_space && !out.empty() && out.back() != '\n') out.push_back(' ');
          pending_space = false;
          out.push_back('<');
        }
        ++i;
        continue;
      }
      const std::string name = to_ascii_lower(in.substr(name_start, k - name_start));
      // A ">" inside a quoted attribute value does not end the tag, as in title="x>y".
      char quote = 0;
      while (k < in.size()) {
        const char t = in[k++];
        if (quote != 0) {
          if (t == quote) quote = 0;
        } else if (t == '"' || t == '\'') {
          quote = t;
        } else if (t == '>') {
          break;
        }
      }
      i = k;
      if (!skipping.empty()) {
        // Only the end tag of the same element ends the skipping, so a style element within head
        // changes nothing.
        if (closing && name == skipping) skipping = {};
        continue;
      }
      for (std::string_view skipped : kSkipped) {
        if (!closing && name == skipped) skipping = skipped;
      }
      if (!skipping.empty()) continue;
      if (name == "br" || (closing && name == "p")) put_break();
      continue;
    }
    if (!skipping.empty()) {
      // Only a tag can end the skipping, so the text up to the next "<" is jumped over.
      i = std::min(in.find('<', i), in.size());
      continue;
    }
    if (plain_text_byte(c)) {
      // A run of ASCII that is neither markup, a reference nor white space goes as it is.
      std::size_t run = i + 1;
      while (run < in.size() && plain_text_byte(in[run])) ++run;
      if (pending_space && !out.empty() && out.back() != '\n') out.push_back(' ');
      pending_space = false;
      out.append(in.substr(i, run - i));
      i = run;
      continue;
    }
    char32_t cp = static_cast<unsigned char>(c);
    std::size_t len = 1;
    if (c == '&') {
      // When this is no known reference, the "&" is written as it stands. A decoded "<" is not
      // read again as markup: "&lt;b&gt;" gives the text "<b>".
      if (auto ref = decode_reference(in, i)) {
        cp = ref->cp;
        len = ref->end - i;
      }
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      const Utf8Char d = decode_utf8_char(in, i);
      cp = d.code_point;
      len = d.length;
    }
    i += len;
    if (is_white_space(cp)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty() && out.back() != '\n') out.push_back(' ');
    pending_space = false;
    append_utf8(out, cp);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Only line breaks can lead here, since a blank is never written first.
  std::size_t lead = 0;
  while (lead < out.size() && out[lead] == '\n') ++lead;
  return out.substr(lead);
}

}  // namespace larkspine::mail::mime::parse
