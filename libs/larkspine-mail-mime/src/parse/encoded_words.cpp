#include "parse/encoded_words.hpp"

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/core/text.hpp>

#include <algorithm>
#include <unordered_map>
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

// The bytes of a Q payload: "_" is a blank, "=" and two hexadecimal digits a byte.
std::string q_decoded(std::string_view payload) {
  const auto hex = hex_digit_value;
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

// Every encoding of the standard's table but UTF-8 and windows-1252 is
// decoded here, as a body is: the library's converter would read a bad
// sequence as "?", a UTF-16 byte order mark by the label, and knows neither
// the escapes of ISO-2022-JP as browsers read them nor HZ.
bool decoded_here(const Encoding* encoding) {
  return encoding != nullptr && encoding->decoder != Decoder::Utf8 && encoding->decoder != Decoder::Windows1252;
}

// The bytes of a word's payload.
std::string payload_bytes(const EncodedWord& word) {
  if (word.encoding == 'Q') return q_decoded(word.payload);
  const std::vector<std::uint8_t> decoded = base64_decode_mail(word.payload);
  return std::string(decoded.begin(), decoded.end());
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
      // Words of one charset with only blanks between are one text, as the
      // library joins them: a character or an escape's run may go on in the next.
      std::string bytes = payload_bytes(*word);
      const std::size_t run_start = word->start;
      for (std::optional<EncodedWord> next = next_word(text, word->end);
           next && ascii_iequals(charset_label(next->charset), charset_label(word->charset)) &&
           (next->encoding == 'Q' || is_decodable_base64(next->payload)) &&
           text.substr(word->end, next->start - word->end).find_first_not_of(" \t") == std::string_view::npos;
           next = next_word(text, word->end)) {
        word = next;
        bytes += payload_bytes(*word);
      }
      if (const std::optional<std::string> decoded = decode_to_utf8(bytes, *encoding)) {
        out += "=?utf-8?Q?";
        append_q_escaped(out, *decoded);
        out += "?=";
      } else {
        out.append(text, run_start, word->end - run_start);  // a converter missing: left to the library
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

// A section's number has at most this many digits, so a parameter has at most
// 10^4 sections that can be read.
constexpr std::size_t kSectionNumberDigits = 4;
constexpr std::size_t kMaxSections = 10'000;

// One "name=value" of a parameter list, as byte ranges of the whole value.
struct Parameter {
  std::string_view name;  // trimmed, as written
  std::size_t value_start = 0, value_end = 0;
  std::size_t start = 0;  // of the name, after the ";" before it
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
        out.push_back({trim_white_space(text.substr(0, equals)), start + equals + 1, i, start});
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

// A parameter's value without its quotes and their escapes.
std::string unquoted(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

void append_percent_escaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kAttributeCharacters = "!#$&+-.^_`|~";
  for (const char c : bytes) {
    if (text::is_ascii_alnum(c) || kAttributeCharacters.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<std::uint8_t>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
}

// One section of an RFC 2231 parameter: "name*" (whole, encoded), "name*N"
// or "name*N*" (encoded).
struct Section {
  const Parameter* parameter;
  std::string base;  // the name before the first "*", lower case
  int number = -1;   // -1: the whole value in one
  bool encoded = false;
};

std::optional<Section> section_of(const Parameter& parameter) {
  const std::size_t star = parameter.name.find('*');
  if (star == std::string_view::npos || star == 0) return std::nullopt;
  Section section{&parameter, to_ascii_lower(parameter.name.substr(0, star))};
  std::string_view rest = parameter.name.substr(star + 1);
  if (rest.empty()) {
    section.encoded = true;
    return section;
  }
  if (rest.ends_with('*')) {
    section.encoded = true;
    rest.remove_suffix(1);
  }
  if (rest.empty() || rest.size() > kSectionNumberDigits ||
      rest.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  section.number = std::stoi(std::string(rest));
  return section;
}

// The sections of one extended parameter, in the order written.
struct SectionGroup {
  std::vector<Section> sections;
  bool too_many = false;  // more sections than distinct numbers: never readable
};

struct Edit {
  std::size_t start, end;
  std::string text;
};

}  // namespace

std::optional<std::string> parameter_nuls_as_controls(std::string_view value) {
  if (value.find("%00") == std::string_view::npos) return std::nullopt;
  const std::vector<Parameter> parameters = parameters_of(value);
  // The charset of each extended parameter, from its first section ("name*" or
  // "name*0*"); the last such section of a name holds.
  std::unordered_map<std::string, std::string_view> charsets;
  for (const Parameter& p : parameters) {
    if (!p.name.ends_with('*')) continue;
    const std::size_t star = p.name.find('*');
    const std::string_view section = p.name.substr(star + 1, p.name.size() - star - 2);
    if (!section.empty() && section != "0") continue;
    const std::string_view text = value.substr(p.value_start, p.value_end - p.value_start);
    const std::size_t quote = text.find('\'');
    if (quote != std::string_view::npos) charsets[to_ascii_lower(p.name.substr(0, star))] = text.substr(0, quote);
  }
  std::string out;
  std::size_t copied = 0;
  bool rewritten = false;
  for (const Parameter& p : parameters) {
    if (!p.name.ends_with('*')) continue;
    const std::string_view text = value.substr(p.value_start, p.value_end - p.value_start);
    std::size_t at = text.find("%00");
    if (at == std::string_view::npos) continue;
    const auto declared = charsets.find(to_ascii_lower(p.name.substr(0, p.name.find('*'))));
    const std::string_view escape = nul_escape_for(declared != charsets.end() ? declared->second : "");
    for (; at != std::string_view::npos; at = text.find("%00", at + 3)) {
      out.append(value.substr(copied, p.value_start + at - copied));
      out.append(escape);
      copied = p.value_start + at + 3;
      rewritten = true;
    }
  }
  if (!rewritten) return std::nullopt;
  out.append(value.substr(copied));
  return out;
}

std::optional<std::string> extended_parameters_in_utf8(std::string_view value) {
  if (value.find('*') == std::string_view::npos) return std::nullopt;
  const std::vector<Parameter> parameters = parameters_of(value);
  // The sections gathered by name in one pass, each name's group in the order
  // its first section stands.
  std::unordered_map<std::string, std::size_t> group_of;
  std::vector<SectionGroup> groups;
  std::size_t others = 0;
  for (const Parameter& parameter : parameters) {
    std::optional<Section> section = section_of(parameter);
    if (!section) continue;
    auto found = group_of.find(section->base);
    if (found == group_of.end()) {
      const bool shown = section->base == "name" || section->base == "filename";
      if (!shown && others == kMaxRewrittenParameters) continue;  // left as written
      if (!shown) ++others;
      found = group_of.emplace(section->base, groups.size()).first;
      groups.emplace_back();
    }
    SectionGroup& group = groups[found->second];
    if (group.sections.size() == kMaxSections) {
      group.too_many = true;
    } else {
      group.sections.push_back(std::move(*section));
    }
  }
  std::vector<Edit> edits;
  for (SectionGroup& whole : groups) {
    if (whole.too_many) continue;
    std::vector<Section>& group = whole.sections;
    std::stable_sort(group.begin(), group.end(),
                     [](const Section& a, const Section& b) { return a.number < b.number; });
    // One whole value, or sections numbered from 0 without a repeat.
    bool readable = group.front().encoded && group.front().number <= 0;
    for (std::size_t i = 1; i < group.size() && readable; ++i) {
      readable = group[i - 1].number >= 0 && group[i].number != group[i - 1].number;
    }
    if (!readable) continue;
    const Parameter& lead = *group.front().parameter;
    const std::string lead_text = unquoted(value.substr(lead.value_start, lead.value_end - lead.value_start));
    const std::size_t charset_end = lead_text.find('\'');
    const std::size_t language_end =
        charset_end == std::string::npos ? std::string::npos : lead_text.find('\'', charset_end + 1);
    if (language_end == std::string::npos) continue;
    const Encoding* encoding = encoding_for_label(std::string_view(lead_text).substr(0, charset_end));
    if (encoding == nullptr) continue;  // a label the standard does not know: left to the library
    std::string bytes = percent_decode(std::string_view(lead_text).substr(language_end + 1));
    for (std::size_t i = 1; i < group.size(); ++i) {
      const Parameter& p = *group[i].parameter;
      const std::string text = unquoted(value.substr(p.value_start, p.value_end - p.value_start));
      bytes += group[i].encoded ? percent_decode(text) : text;
    }
    std::optional<std::string> decoded = decode_to_utf8(bytes, *encoding);
    if (!decoded) continue;
    // A NUL would end the library's value: it becomes U+0080, as in header lines.
    std::string shown;
    for (const char c : *decoded) {
      if (c == '\0') {
        shown += "\xC2\x80";
      } else {
        shown.push_back(c);
      }
    }
    std::string rewritten = " ";
    rewritten += lead.name.substr(0, lead.name.find('*'));
    rewritten += "*=utf-8''";
    append_percent_escaped(rewritten, shown);
    edits.push_back({lead.start, lead.value_end, std::move(rewritten)});
    for (std::size_t i = 1; i < group.size(); ++i) {
      const Parameter& p = *group[i].parameter;
      edits.push_back({p.start - 1, p.value_end, {}});  // with the ";" before it
    }
  }
  if (edits.empty()) return std::nullopt;
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  std::string out;
  out.reserve(value.size() * 2);
  std::size_t copied = 0;
  for (const Edit& edit : edits) {
    out.append(value.substr(copied, edit.start - copied));
    out += edit.text;
    copied = edit.end;
  }
  out.append(value.substr(copied));
  return out;
}

}  // namespace larkspine::mail::mime::parse
