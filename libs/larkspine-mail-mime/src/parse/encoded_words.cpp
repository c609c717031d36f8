#include "parse/encoded_words.hpp"

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/core/text.hpp>

#include <utility>
#include <vector>

#include "parse/charsets.hpp"
#include "text/unicode.hpp"

namespace larkspine::mail::mime::parse {
namespace {

constexpr bool is_word_char(char c) { return c != '?' && c != ' ' && c != '\t' && c != '\r' && c != '\n'; }
constexpr bool is_linear_blank(char c) { return c == ' ' || c == '\t'; }

struct EncodedWord {
  std::size_t start = 0, end = 0;  // "=?" to "?=" inclusive
  std::string_view charset;        // with any "*language" suffix
  char encoding = 'Q';             // 'B' or 'Q'
  std::string_view payload;
};

// The next "=?charset?B?payload?=" or "=?charset?Q?payload?=" at or after `from`.
std::optional<EncodedWord> next_word(std::string_view s, std::size_t from) {
  for (std::size_t at = s.find("=?", from); at != std::string_view::npos; at = s.find("=?", at + 1)) {
    std::size_t i = at + 2;
    const std::size_t charset_start = i;
    while (i < s.size() && is_word_char(s[i])) ++i;
    if (i == charset_start || i + 2 >= s.size() || s[i] != '?' || s[i + 2] != '?') continue;
    const char encoding = ascii_upper(s[i + 1]);
    if (encoding != 'B' && encoding != 'Q') continue;
    const std::size_t charset_end = i;
    i += 3;
    const std::size_t payload_start = i;
    while (i < s.size() && is_word_char(s[i])) ++i;
    if (i + 1 >= s.size() || s[i] != '?' || s[i + 1] != '=') continue;
    return EncodedWord{at, i + 2, s.substr(charset_start, charset_end - charset_start), encoding,
                       s.substr(payload_start, i - payload_start)};
  }
  return std::nullopt;
}

// Base64 with a character outside its alphabet cannot be told from text that
// only looks like an encoded word. Padding and a short last group are forgiven.
bool is_decodable_base64(std::string_view payload) {
  for (const char c : payload) {
    if (!text::is_ascii_alnum(c) && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

void append_q_escaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (text::is_ascii_alnum(c)) {
      out.push_back(c);
    } else {
      out.push_back('=');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
}

// The charset without its "*language" suffix.
std::string_view charset_label(std::string_view charset) { return charset.substr(0, charset.find('*')); }

// Encodings that the library's converter cannot read as the standard says
// (a UTF-16 byte order mark overrides the label): the word is decoded here.
bool decoded_here(const Encoding* encoding) {
  return encoding != nullptr &&
         (encoding->decoder == Decoder::Replacement || encoding->decoder == Decoder::XUserDefined ||
          encoding->decoder == Decoder::Utf16Le || encoding->decoder == Decoder::Utf16Be);
}

// The name under which the library reads a labelled word, by the WHATWG
// table: windows-1252 for its labels (iso-8859-1, us-ascii), the converter's
// name of the encoding for every other label; none when the label already
// is that name or the table does not know it.
std::optional<std::string_view> library_charset(std::string_view label) {
  const Encoding* encoding = encoding_for_label(label);
  if (encoding == nullptr || decoded_here(encoding)) return std::nullopt;
  if (encoding->decoder == Decoder::Windows1252) return encoding->name;
  if (ascii_iequals(trim_white_space(label), encoding->iconv_name)) return std::nullopt;
  return std::string_view(encoding->iconv_name);
}

bool needs_rewriting(const EncodedWord& word) {
  const std::string_view label = charset_label(word.charset);
  return word.encoding == 'B' || library_charset(label).has_value() || decoded_here(encoding_for_label(label));
}

// The charset as the library should read it.
void append_charset(std::string& out, std::string_view charset) {
  const std::size_t star = charset.find('*');
  const std::optional<std::string_view> name = library_charset(charset.substr(0, star));
  if (!name) {
    out.append(charset);
    return;
  }
  out += *name;
  if (star != std::string_view::npos) out.append(charset.substr(star));
}

// The bytes of a Q payload: "_" is a blank, "=" and two hexadecimal digits a byte.
std::string q_decoded(std::string_view payload) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '_') {
      out.push_back(' ');
    } else if (payload[i] == '=' && i + 2 < payload.size() && hex(payload[i + 1]) >= 0 && hex(payload[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(payload[i + 1]) * 16 + hex(payload[i + 2])));
      i += 2;
    } else {
      out.push_back(payload[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> decodable_encoded_words(std::string_view text) {
  const std::optional<EncodedWord> first = next_word(text, 0);
  std::optional<EncodedWord> word = first;
  while (word && !needs_rewriting(*word)) word = next_word(text, word->end);
  if (!word) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t copied = 0;
  std::size_t previous_word_end = std::string_view::npos;
  for (word = first; word; word = next_word(text, word->end)) {
    if (word->encoding == 'B' && !is_decodable_base64(word->payload)) {
      // Shown as it stands: a Q word of its own text. The blanks that the
      // library drops between two encoded words go inside it, so they stay.
      std::size_t start = word->start;
      std::size_t end = word->end;
      if (previous_word_end != std::string_view::npos) {
        std::size_t blanks = start;
        while (blanks > previous_word_end && is_linear_blank(text[blanks - 1])) --blanks;
        if (blanks == previous_word_end) start = blanks;
      }
      std::size_t after = end;
      while (after < text.size() && is_linear_blank(text[after])) ++after;
      if (after > end && text.substr(after).starts_with("=?")) end = after;
      out.append(text, copied, start - copied);
      out += "=?utf-8?Q?";
      append_q_escaped(out, text.substr(start, end - start));
      out += "?=";
      copied = end;
      previous_word_end = end;
      continue;
    }
    out.append(text, copied, word->start - copied);
    if (const Encoding* encoding = encoding_for_label(charset_label(word->charset)); decoded_here(encoding)) {
      std::string bytes;
      if (word->encoding == 'Q') {
        bytes = q_decoded(word->payload);
      } else {
        const std::vector<std::uint8_t> decoded = base64_decode_mail(word->payload);
        bytes.assign(decoded.begin(), decoded.end());
      }
      if (const std::optional<std::string> decoded = decode_to_utf8(bytes, *encoding)) {
        out += "=?utf-8?Q?";
        append_q_escaped(out, *decoded);
        out += "?=";
      } else {
        out.append(text, word->start, word->end - word->start);  // not of its encoding: left to the library
      }
      copied = word->end;
      previous_word_end = word->end;
      continue;
    }
    out += "=?";
    append_charset(out, word->charset);
    if (word->encoding == 'Q') {
      out += "?Q?";
      out.append(word->payload);
    } else {
      out += "?Q?";
      const std::vector<std::uint8_t> bytes = base64_decode_mail(word->payload);
      append_q_escaped(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    out += "?=";
    copied = word->end;
    previous_word_end = word->end;
  }
  out.append(text, copied);
  return out;
}

namespace {

// One "name=value" of a parameter list, as byte ranges of the whole value.
struct Parameter {
  std::string_view name;  // trimmed, as written
  std::size_t value_start = 0, value_end = 0;
};

// The parameters after the first ";" outside quotes, each up to the next one.
std::vector<Parameter> parameters_of(std::string_view value) {
  std::vector<Parameter> out;
  std::size_t start = std::string_view::npos;  // of the current parameter
  bool quoted = false;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    const bool end = i == value.size();
    if (!end && quoted) {
      if (value[i] == '\\') {
        ++i;
      } else if (value[i] == '"') {
        quoted = false;
      }
      continue;
    }
    if (!end && value[i] == '"') {
      quoted = true;
      continue;
    }
    if (!end && value[i] != ';') continue;
    if (start != std::string_view::npos) {
      const std::string_view text = value.substr(start, i - start);
      const std::size_t equals = text.find('=');
      if (equals != std::string_view::npos) {
        out.push_back({trim_white_space(text.substr(0, equals)), start + equals + 1, i});
      }
    }
    start = i + 1;
  }
  return out;
}

// The escapes that stand for a NUL: a control character that every decoder of
// the charset reads as such.
std::string_view nul_escape_for(std::string_view charset) {
  charset = trim_white_space(charset);
  if (charset.empty() || ascii_iequals(charset, "utf-8") || ascii_iequals(charset, "utf8") ||
      ascii_iequals(charset, "us-ascii")) {
    return "%C2%80";
  }
  if (charset.size() > 9 && ascii_iequals(charset.substr(0, 9), "iso-8859-")) return "%80";
  return "%01";
}

}  // namespace

std::optional<std::string> parameter_nuls_as_controls(std::string_view value) {
  if (value.find("%00") == std::string_view::npos) return std::nullopt;
  const std::vector<Parameter> parameters = parameters_of(value);
  // The charset of each extended parameter, from its first section ("name*" or "name*0*").
  std::vector<std::pair<std::string, std::string_view>> charsets;
  for (const Parameter& p : parameters) {
    if (!p.name.ends_with('*')) continue;
    const std::size_t star = p.name.find('*');
    const std::string_view section = p.name.substr(star + 1, p.name.size() - star - 2);
    if (!section.empty() && section != "0") continue;
    const std::string_view text = value.substr(p.value_start, p.value_end - p.value_start);
    const std::size_t quote = text.find('\'');
    if (quote != std::string_view::npos)
      charsets.emplace_back(to_ascii_lower(p.name.substr(0, star)), text.substr(0, quote));
  }
  std::string out;
  std::size_t copied = 0;
  bool rewritten = false;
  for (const Parameter& p : parameters) {
    if (!p.name.ends_with('*')) continue;
    const std::string base = to_ascii_lower(p.name.substr(0, p.name.find('*')));
    std::string_view charset;
    for (const auto& [name, declared] : charsets) {
      if (name == base) charset = declared;
    }
    const std::string_view escape = nul_escape_for(charset);
    for (std::size_t at = value.find("%00", p.value_start); at != std::string_view::npos && at + 3 <= p.value_end;
         at = value.find("%00", at + 3)) {
      out.append(value.substr(copied, at - copied));
      out.append(escape);
      copied = at + 3;
      rewritten = true;
    }
  }
  if (!rewritten) return std::nullopt;
  out.append(value.substr(copied));
  return out;
}

}  // namespace larkspine::mail::mime::parse
