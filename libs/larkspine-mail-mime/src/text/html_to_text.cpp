/*
 * Turns HTML into plain text in two passes. The first drops tags and the content of skipped
 * elements, decodes character references and writes a newline for each block tag. The second
 * splits that working text at newlines, reduces white space within each line and joins the lines,
 * with at most one blank line between them. Line breaks of the source and decoded ones also split
 * lines, since the second pass cannot tell them apart.
 */
#include "larkspine/mail/mime/html_text.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "text/entities.hpp"
#include "text/unicode.hpp"

namespace larkspine::mail::mime {
namespace {

constexpr std::array<std::string_view, 10> kSkipElements = {"head",   "math",   "svg",      "style",    "title",
                                                            "script", "select", "textarea", "template", "noscript"};

constexpr std::array<std::string_view, 24> kBlockElements = {
    "p",  "br", "tr", "li", "h1",  "h2",  "h3",    "h4",     "h5",     "h6",      "ul",      "ol",
    "dl", "dt", "dd", "hr", "div", "pre", "table", "header", "footer", "section", "article", "blockquote"};

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view name) {
  for (std::string_view entry : list) {
    if (entry == name) return true;
  }
  return false;
}

constexpr bool is_tag_name_char(char c) { return text::is_ascii_alnum(c) || c == '-'; }

struct Tag {
  std::string name;  // lower case; empty when the tag has no name
  bool closing = false;
  std::size_t end = 0;  // index after the tag
};

// `pos` is at "<" and a byte follows it.
Tag read_tag(std::string_view in, std::size_t pos) {
  Tag tag;
  std::size_t i = pos + 1;
  if (in[i] == '/') {
    tag.closing = true;
    ++i;
  }
  const std::size_t name_start = i;
  while (i < in.size() && is_tag_name_char(in[i])) ++i;
  tag.name = to_ascii_lower(in.substr(name_start, i - name_start));
  // A '>' inside quotes does not end the tag, so the one in title="a>b" is passed over. A quote
  // left open takes the rest of the input into the tag.
  char quote = 0;
  while (i < in.size()) {
    const char c = in[i++];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  tag.end = i;
  return tag;
}

std::string flatten(std::string_view in) {
  std::string work;
  std::optional<std::string> skip_name;
  std::size_t skip_depth = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    // Checked before each step, so the text can pass the limit by the few bytes of one decoded
    // character.
    if (work.size() >= MAX_HTML_TEXT_WORKING_BYTES) break;
    const char c = in[i];
    if (c == '<') {
      if (i + 1 >= in.size()) break;
      if (in[i + 1] == '!') {
        const std::size_t close = in.find('>', i + 2);
        i = close == std::string_view::npos ? in.size() : close + 1;
        continue;
      }
      Tag tag = read_tag(in, i);
      i = tag.end;
      if (tag.name.empty()) continue;
      if (skip_name) {
        // Only tags of the skipped element's own name count, so other markup inside cannot end the
        // skip. Two nested svg elements take the depth from 1 to 2 and back, and the second
        // closing tag ends it.
        if (tag.name != *skip_name) continue;
        if (!tag.closing) {
          ++skip_depth;
        } else if (skip_depth == 1) {
          skip_name.reset();
          skip_depth = 0;
        } else {
          --skip_depth;
        }
        continue;
      }
      if (!tag.closing && in_list(kSkipElements, tag.name)) {
        skip_name = std::move(tag.name);
        skip_depth = 1;
      } else if (in_list(kBlockElements, tag.name)) {
        // Opening and closing tags both break the line, so two adjacent paragraphs get an empty
        // line between them.
        work.push_back('\n');
      }
      continue;
    }
    if (skip_name) {
      ++i;
      continue;
    }
    if (c == '&') {
      if (auto ref = text::decode_short_reference(in, i)) {
        // The decoded character goes straight to the output and is not scanned again, so
        // "&lt;b&gt;" stays as the visible text "<b>" and is not taken for a tag.
        append_utf8(work, ref->cp);
        i = ref->end;
        continue;
      }
    }
    work.push_back(c);
    ++i;
  }
  return work;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  const std::string work = flatten(html);
  std::string out;
  // Remembers empty lines until more text follows. Leading and trailing ones thus vanish, and
  // "a\n\n\nb" becomes "a\n\nb".
  bool pending_empty = false;
  std::size_t start = 0;
  while (start <= work.size()) {
    std::size_t end = work.find('\n', start);
    if (end == std::string::npos) end = work.size();
    const std::string_view line = std::string_view(work).substr(start, end - start);
    std::string reduced;
    for (std::size_t k = 0; k < line.size();) {
      const Utf8Char d = decode_utf8_char(line, k);
      if (is_white_space(d.code_point)) {
        k += d.length;
        continue;
      }
      std::size_t word_end = k;
      // Both loops advance by the decoded length, so multi-byte white space separates words and no
      // character is cut in two.
      while (word_end < line.size()) {
        const Utf8Char w = decode_utf8_char(line, word_end);
        if (is_white_space(w.code_point)) break;
        word_end += w.length;
      }
      if (!reduced.empty()) reduced.push_back(' ');
      reduced.append(line.substr(k, word_end - k));
      k = word_end;
    }
    if (reduced.empty()) {
      if (!out.empty()) pending_empty = true;
    } else {
      if (!out.empty()) out.append(pending_empty ? "\n\n" : "\n");
      pending_empty = false;
      out.append(reduced);
    }
    // This is the exit for empty working text too, which makes one pass with an empty line.
    if (end == work.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace larkspine::mail::mime
