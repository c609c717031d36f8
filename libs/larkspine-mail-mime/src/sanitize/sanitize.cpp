#include "larkspine/mail/mime/sanitize.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "sanitize/bound.hpp"
#include "sanitize/parts.hpp"
#include "sanitize/plain_text.hpp"
#include "sanitize/prescan.hpp"
#include "sanitize/url.hpp"
#include "text/unicode.hpp"

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::mime {
namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view name) {
  for (std::string_view entry : list) {
    if (entry == name) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 74> kAllowedTags = {
    "a",     "abbr",    "acronym", "address",    "article", "aside", "b",        "bdi",   "bdo", "big",   "blockquote",
    "br",    "caption", "center",  "cite",       "code",    "col",   "colgroup", "dd",    "del", "dfn",   "div",
    "dl",    "dt",      "em",      "figcaption", "figure",  "font",  "footer",   "h1",    "h2",  "h3",    "h4",
    "h5",    "h6",      "header",  "hr",         "i",       "img",   "ins",      "kbd",   "li",  "main",  "mark",
    "nav",   "ol",      "p",       "pre",        "q",       "rp",    "rt",       "ruby",  "s",   "samp",  "section",
    "small", "span",    "strike",  "strong",     "sub",     "sup",   "table",    "tbody", "td",  "tfoot", "th",
    "thead", "time",    "tr",      "tt",         "u",       "ul",    "var",      "wbr"};

constexpr std::array<std::string_view, 33> kCleanContentTags = {
    "applet",   "audio",    "base",      "canvas", "embed",  "frame",   "frameset", "head",     "iframe",
    "link",     "listing",  "map",       "math",   "meta",   "noembed", "noframes", "noscript", "object",
    "optgroup", "option",   "plaintext", "portal", "script", "select",  "source",   "style",    "svg",
    "template", "textarea", "title",     "track",  "video",  "xmp"};

constexpr std::array<std::string_view, 3> kGenericAttributes = {"dir", "lang", "title"};
constexpr std::array<std::string_view, 5> kAllowedUrlSchemes = {"http", "https", "mailto", "tel", "cid"};
constexpr std::array<std::string_view, 5> kVoidAllowed = {"br", "col", "hr", "img", "wbr"};

// Elements whose removal (content kept) changes how the output parses again.
// A form is not among them: it bounds no scope and marks no formatting, so its
// children parse alike without it, except where it kept an li, dd or dt from
// closing an outer one, which `misnested` sees on the elements written.
constexpr std::array<std::string_view, 17> kRestructuring = {
    "area",  "basefont", "bgsound", "button",  "details", "dialog", "dir",    "fieldset", "hgroup",
    "image", "input",    "keygen",  "marquee", "menu",    "param",  "search", "summary"};

struct TagAttributes {
  std::string_view tag;
  std::array<std::string_view, 7> attributes;
};

constexpr std::array<TagAttributes, 25> kTagAttributes = {{
    {"a", {"href"}},
    {"img", {"src", "alt", "width", "height"}},
    {"table", {"align", "border", "cellpadding", "cellspacing", "width", "height", "summary"}},
    {"td", {"align", "valign", "colspan", "rowspan", "width", "height", "scope"}},
    {"th", {"align", "valign", "colspan", "rowspan", "width", "height", "scope"}},
    {"tr", {"align", "valign"}},
    {"col", {"span", "width", "align", "valign"}},
    {"colgroup", {"span", "width", "align", "valign"}},
    {"ol", {"start", "type", "reversed"}},
    {"ul", {"type"}},
    {"li", {"value", "type"}},
    {"font", {"color", "face", "size"}},
    {"del", {"datetime"}},
    {"ins", {"datetime"}},
    {"time", {"datetime"}},
    {"hr", {"width", "size", "align", "noshade"}},
    {"div", {"align"}},
    {"p", {"align"}},
    {"h1", {"align"}},
    {"h2", {"align"}},
    {"h3", {"align"}},
    {"h4", {"align"}},
    {"h5", {"align"}},
    {"h6", {"align"}},
    {"blockquote", {"align"}},
}};

// What the lists above say of one element name, looked up once per element.
struct TagInfo {
  const std::string_view* allowed = nullptr;  // its entry in kAllowedTags
  const TagAttributes* attributes = nullptr;  // its row in kTagAttributes
  bool clean_content = false;
  bool restructuring = false;
  bool is_void = false;
};

TagInfo classify(std::string_view tag) {
  TagInfo info;
  const auto allowed = std::find(kAllowedTags.begin(), kAllowedTags.end(), tag);
  if (allowed != kAllowedTags.end()) info.allowed = &*allowed;
  for (const TagAttributes& row : kTagAttributes) {
    if (row.tag == tag) info.attributes = &row;
  }
  info.clean_content = one_of(kCleanContentTags, tag);
  info.restructuring = one_of(kRestructuring, tag);
  info.is_void = one_of(kVoidAllowed, tag);
  return info;
}

// The parser's known tags by number; an unknown tag is classified by its name.
const TagInfo& known_tag_info(GumboTag tag) {
  static const std::vector<TagInfo> table = [] {
    std::vector<TagInfo> all(GUMBO_TAG_LAST);
    for (int t = 0; t < GUMBO_TAG_LAST; ++t) {
      all[static_cast<std::size_t>(t)] = classify(gumbo_normalized_tagname(static_cast<GumboTag>(t)));
    }
    return all;
  }();
  return table[static_cast<std::size_t>(tag)];
}

bool attribute_allowed(const TagInfo& tag, std::string_view attribute) {
  if (one_of(kGenericAttributes, attribute)) return true;
  if (tag.attributes == nullptr) return false;
  for (std::string_view a : tag.attributes->attributes) {
    if (!a.empty() && a == attribute) return true;
  }
  return false;
}

bool absolute_with_allowed_scheme(std::string_view value) {
  auto parsed = url::parse_absolute(value);
  return parsed && one_of(kAllowedUrlSchemes, parsed->scheme);
}

thread_local std::uint64_t t_parser_bytes = 0;                  // what arenas handed out on this thread
thread_local std::optional<std::size_t> t_parser_memory_limit;  // set for tests

// The parser's memory for one parse of `input_bytes`: what ordinary markup takes
// with room to spare (the parser's reopened copies of formatting elements are
// held to their budget before it parses), so only a shape the bound did not
// foresee reaches it.
std::size_t parser_memory_limit(std::size_t input_bytes) {
  if (t_parser_memory_limit) return *t_parser_memory_limit;
  return 64 * input_bytes + (std::size_t{64} << 20);
}

// Gumbo's memory comes from an arena released in one piece: no recursive free of
// the tree, however deep, and no per-node bookkeeping. Memory is handed out as
// the heap gives it, except the parser's first node: that is its document,
// whose quirks mode only a doctype writes, and a fragment (which has none) reads
// it at a table start tag. It is zeroed, so what the parser builds never
// depends on what the heap held before; every other field it reads, it wrote.
class Arena {
 public:
  explicit Arena(std::size_t limit) : limit_(limit) {}
  ~Arena() {
    for (void* block : blocks_) std::free(block);
  }
  void* allocate(std::size_t size) {
    void* p = take(size);
    if (!document_zeroed_ && size == sizeof(GumboNode)) {
      std::memset(p, 0, size);
      document_zeroed_ = true;
    }
    return p;
  }

  static void* gumbo_allocate(void* self, std::size_t size) { return static_cast<Arena*>(self)->allocate(size); }
  static void gumbo_free(void*, void*) {}

  // While set, an allocation past the limit jumps there instead.
  void escape_to(std::jmp_buf* escape) { escape_ = escape; }

 private:
  void* take(std::size_t size) {
    size = (size + 15) & ~std::size_t{15};
    if (escape_ != nullptr && size > limit_ - handed_) std::longjmp(*escape_, 1);
    handed_ += size;
    t_parser_bytes += size;
    if (size > kMaxBlockSize / 4) {
      void* big = std::malloc(size);
      if (big == nullptr) std::abort();
      blocks_.push_back(big);
      return big;
    }
    if (current_ == nullptr || used_ + size > block_size_) {
      // Blocks double up to the largest size, so a short message takes a
      // small block and a long one few blocks.
      if (current_ != nullptr) block_size_ = std::min(block_size_ * 2, kMaxBlockSize);
      while (block_size_ < size) block_size_ *= 2;
      current_ = static_cast<char*>(std::malloc(block_size_));
      if (current_ == nullptr) std::abort();
      blocks_.push_back(current_);
      used_ = 0;
    }
    void* p = current_ + used_;
    used_ += size;
    return p;
  }

  static constexpr std::size_t kFirstBlockSize = std::size_t{16} << 10;
  static constexpr std::size_t kMaxBlockSize = std::size_t{1} << 20;
  std::size_t limit_;
  std::size_t handed_ = 0;  // at most limit_
  std::jmp_buf* escape_ = nullptr;
  std::vector<void*> blocks_;
  std::size_t block_size_ = kFirstBlockSize;
  char* current_ = nullptr;
  std::size_t used_ = 0;
  bool document_zeroed_ = false;
};

std::string element_name(const GumboNode* node) {
  const GumboElement& element = node->v.element;
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  if (piece.data == nullptr || piece.length == 0) return {};
  gumbo_tag_from_original_text(&piece);
  return to_ascii_lower(std::string_view(piece.data, piece.length));
}

// Characters the parser would not read back as themselves when written raw:
// controls other than white space, C1 controls and noncharacters. They are
// written as numeric references, which read back unchanged.
bool needs_numeric_reference(char32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\f') return false;
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  return (cp & 0xFFFE) == 0xFFFE;
}

void append_numeric_reference(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "&#x";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  out += digits;
  out.push_back(';');
}

// ASCII that is written as it is, in text and in attribute values.
constexpr bool plain_ascii(unsigned char c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\f';
  return c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"';
}

// Text and attribute escaping; invalid UTF-8 becomes U+FFFD, so the output is
// always well-formed.
void escape(std::string& out, std::string_view s, bool attribute) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size() && plain_ascii(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
      if (c == '&') {
        out += "&amp;";
      } else if (c == '<') {
        out += "&lt;";
      } else if (c == '>') {
        out += "&gt;";
      } else if (attribute && c == '"') {
        out += "&quot;";
      } else if (needs_numeric_reference(static_cast<unsigned char>(c))) {
        append_numeric_reference(out, static_cast<unsigned char>(c));
      } else {
        out.push_back(c);
      }
      continue;
    }
    const Utf8Char d = decode_utf8_char(s, i);
    if (d.code_point == 0xA0) {
      out += "&nbsp;";
    } else if (needs_numeric_reference(d.code_point)) {
      append_numeric_reference(out, d.code_point);
    } else if (!d.well_formed) {
      append_utf8(out, kReplacementCharacter);
    } else {
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
}

void escape_text(std::string& out, std::string_view s) { escape(out, s, false); }
// "<" and ">" are escaped in values too, so no value ever reads as markup.
void escape_attribute(std::string& out, std::string_view s) { escape(out, s, true); }

void write_attribute(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name);
  out += "=\"";
  escape_attribute(out, value);
  out.push_back('"');
}

void write_start_tag(std::string& out, std::string_view tag, const TagInfo& info, const GumboElement& element) {
  out.push_back('<');
  out += tag;
  bool has_src = false;
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    if (std::strcmp(attr->name, "src") == 0) has_src = true;
  }
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    const std::string_view name = attr->name;
    const std::string_view value = attr->value;
    // Our own marker of a blocked source is read back like a source, so that a
    // second pass over our output keeps it.
    if (tag == "img" && name == BLOCKED_SRC_ATTRIBUTE) {
      if (has_src || !absolute_with_allowed_scheme(value)) continue;
      if (std::holds_alternative<DropAttribute>(filter_attribute(tag, "title", value))) continue;
      write_attribute(out, name, value);
      continue;
    }
    if (!attribute_allowed(info, name)) continue;
    if ((name == "href" || name == "src") && !absolute_with_allowed_scheme(value)) continue;
    const AttributeDecision decision = filter_attribute(tag, name, value);
    if (std::holds_alternative<DropAttribute>(decision)) continue;
    if (const auto* replaced = std::get_if<ReplaceAttribute>(&decision)) {
      // A blocked source is written under our marker, without the prefix.
      const std::string_view new_value = replaced->value;
      if (tag == "img" && name == "src" && new_value.starts_with(BLOCKED_SRC_PREFIX)) {
        write_attribute(out, BLOCKED_SRC_ATTRIBUTE, new_value.substr(BLOCKED_SRC_PREFIX.size()));
      } else {
        write_attribute(out, name, new_value);
      }
    } else {
      write_attribute(out, name, value);
    }
  }
  if (tag == "a") write_attribute(out, "rel", LINK_REL);
  if (tag == "img") write_attribute(out, BLOCKED_IMAGE_ATTRIBUTE, "true");
  out.push_back('>');
}

struct Serialised {
  std::string html;
  bool restructured = false;  // the output would not read back as the same tree
  // Where the first top-level piece that would read back differently starts.
  // Everything before it is top-level elements and text written with every
  // end tag closing its own element, so the parser reads it back as it is and
  // leaves it with nothing open: what follows reads back alike without it.
  std::size_t settle_from = 0;
};

constexpr std::array<std::string_view, 23> kClosesParagraph = {
    "address", "article", "aside",  "blockquote", "center", "div", "dl", "figcaption",
    "figure",  "footer",  "header", "main",       "nav",    "ol",  "p",  "section",
    "ul",      "h1",      "h2",     "h3",         "h4",     "h5",  "h6"};
constexpr std::array<std::string_view, 6> kHeadings = {"h1", "h2", "h3", "h4", "h5", "h6"};

bool is_table_section(std::string_view tag) {
  return tag == "table" || tag == "tbody" || tag == "thead" || tag == "tfoot" || tag == "tr" || tag == "colgroup";
}

// Shapes a parser builds (foster parenting, adoption, unwrapped containers) that
// the same parser would build differently from our serialisation.
bool misnested(const std::vector<std::string_view>& open, std::string_view tag) {
  const std::string_view parent = open.empty() ? std::string_view() : open.back();
  if (is_table_section(parent)) {
    if (parent == "table")
      return !(tag == "caption" || tag == "colgroup" || tag == "tbody" || tag == "thead" || tag == "tfoot");
    if (parent == "tr") return !(tag == "td" || tag == "th");
    if (parent == "colgroup") return tag != "col";
    return tag != "tr";
  }
  if (tag == "td" || tag == "th" || tag == "tr" || tag == "tbody" || tag == "thead" || tag == "tfoot" ||
      tag == "caption" || tag == "colgroup" || tag == "col") {
    return true;  // outside its table section
  }
  if (one_of(kHeadings, tag) && one_of(kHeadings, parent)) return true;
  for (std::size_t i = open.size(); i-- > 0;) {
    const std::string_view ancestor = open[i];
    if (ancestor == "a" && tag == "a") return true;
    if (ancestor == "p" && (one_of(kClosesParagraph, tag) || tag == "table" || tag == "hr" || tag == "pre")) {
      return true;
    }
    if (ancestor == "li" && tag == "li") return true;
    if ((ancestor == "dd" || ancestor == "dt") && (tag == "dd" || tag == "dt")) return true;
    if (ancestor == "ul" || ancestor == "ol") {
      if (tag == "li") break;
    }
    if (ancestor == "dl" && (tag == "dd" || tag == "dt")) break;
    if (ancestor == "td" || ancestor == "th" || ancestor == "caption") break;  // scope boundaries
  }
  return false;
}

bool is_blank_text(std::string_view text) { return text.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

// Cleans and serialises the fragment's children with an explicit stack.
// `expected_size` is what the output is sized for at first: about the input's
// size, as ours adds little to what it keeps (a rel on links, markers on images).
Serialised clean_and_serialise(const GumboNode* root, std::size_t expected_size) {
  Serialised result;
  std::string& out = result.html;
  out.reserve(expected_size);
  struct Frame {
    const GumboNode* node;
    unsigned next_child;
    const char* close;  // end tag to write after the children, or nullptr
  };
  std::vector<Frame> stack;
  std::vector<std::string_view> open;              // written elements not yet closed
  std::size_t pre_content_at = std::string::npos;  // where the latest <pre>'s content starts
  std::size_t top_level_at = 0;                    // where the latest top-level piece starts
  const auto restructure = [&] {
    if (!result.restructured) result.settle_from = top_level_at;
    result.restructured = true;
  };
  stack.push_back({root, 0, nullptr});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const GumboVector& children = frame.node->v.element.children;
    if (frame.next_child >= children.length) {
      if (frame.close != nullptr) {
        out += "</";
        out += frame.close;
        out.push_back('>');
        open.pop_back();
      }
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[frame.next_child++]);
    if (open.empty()) top_level_at = out.size();
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        if (!open.empty() && is_table_section(open.back()) && !is_blank_text(child->v.text.text)) restructure();
        if (out.size() == pre_content_at && child->v.text.text[0] == '\n') out.push_back('\n');
        escape_text(out, child->v.text.text);
        continue;
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
      case GUMBO_NODE_TEMPLATE:
        continue;
      case GUMBO_NODE_ELEMENT:
        break;
    }
    if (child->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) continue;
    const GumboTag number = child->v.element.tag;
    const TagInfo info = number != GUMBO_TAG_UNKNOWN ? known_tag_info(number) : classify(element_name(child));
    if (info.clean_content) continue;
    if (info.allowed == nullptr) {
      if (info.restructuring) restructure();
      stack.push_back({child, 0, nullptr});
      continue;
    }
    const std::string_view tag = *info.allowed;
    if (misnested(open, tag)) restructure();
    write_start_tag(out, tag, info, child->v.element);
    if (info.is_void) continue;
    // The parser drops one newline right after <pre>: when the first text
    // written inside it (also from an element that is dropped) starts with
    // one, it is written twice.
    if (tag == "pre") pre_content_at = out.size();
    stack.push_back({child, 0, tag.data()});
    open.push_back(tag);
  }
  return result;
}

thread_local std::uint64_t t_parsed_bytes = 0;

// The parser's run within its arena's limit; nullptr once it would pass it. The
// jump leaves only the parser's frames, which hold nothing to release: all it
// allocated is the arena's, released with it.
GumboOutput* parse_within_limit(const GumboOptions& options, std::string_view input, Arena& arena) {
  std::jmp_buf escape;
  arena.escape_to(&escape);
  if (setjmp(escape) != 0) {
    arena.escape_to(nullptr);
    return nullptr;
  }
  GumboOutput* output = gumbo_parse_with_options(&options, input.data(), input.size());
  arena.escape_to(nullptr);
  return output;
}

// Empty when the parser would take more than its memory limit.
std::optional<Serialised> parse_and_serialise(std::string_view input) {
  t_parsed_bytes += input.size();
  Arena arena(parser_memory_limit(input.size()));
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::gumbo_allocate;
  options.deallocator = &Arena::gumbo_free;
  options.userdata = &arena;
  options.max_errors = 0;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = parse_within_limit(options, input, arena);
  if (output == nullptr) return std::nullopt;
  // The arena owns every byte of `output`; it is never destroyed node by node.
  Serialised result = clean_and_serialise(output->root, input.size() + input.size() / 4);
  // Markup mostly left out (styles, scripts) leaves no large unused room.
  if (result.html.capacity() > 2 * result.html.size() + 4096) result.html.shrink_to_fit();
  return result;
}

// A first pass; empty past the parser's memory limit.
std::optional<Serialised> sanitise_once(std::string_view html, std::size_t max_elements,
                                        sanitize::Formatting formatting, std::size_t& elements) {
  const sanitize::BoundedHtml bounded = sanitize::bound_for_parser(html, max_elements, formatting);
  elements = bounded.elements;
  return parse_and_serialise(bounded.changed ? std::string_view(*bounded.changed) : html);
}

// One settling round over our own output: only the part from its first piece
// that reads back differently is parsed again, unless the bound would cut the
// output (then all of it goes through the bound, as a first pass does).
// Empty past the parser's memory limit.
std::optional<Serialised> settle_once(const Serialised& pass, std::size_t max_elements) {
  const sanitize::BoundedHtml bounded = sanitize::bound_for_parser(pass.html, max_elements);
  if (bounded.changed) return parse_and_serialise(*bounded.changed);
  const std::size_t from = pass.settle_from;
  std::optional<Serialised> again = parse_and_serialise(std::string_view(pass.html).substr(from));
  if (!again || from == 0) return again;
  again->html.insert(0, pass.html, 0, from);
  again->settle_from += from;
  return again;
}

}  // namespace

AttributeDecision filter_attribute(std::string_view element, std::string_view attribute, std::string_view value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return DropAttribute{};
  }
  if (element == "a" && attribute == "href") {
    auto parsed = url::parse_absolute(value);
    if (!parsed) return DropAttribute{};
    const std::string& scheme = parsed->scheme;
    if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") return KeepAttribute{};
    return DropAttribute{};
  }
  if (element == "img" && attribute == "src") {
    std::string prefixed(BLOCKED_SRC_PREFIX);
    prefixed.append(value);
    return ReplaceAttribute{std::move(prefixed)};
  }
  return KeepAttribute{};
}

namespace {

constexpr int kSettleRounds = 3;
constexpr std::size_t kSettleAllRoundsBytes = 1024 * 1024;
// A misnesting deep in the tree (an anchor inside an anchor through many
// blocks) is undone a few levels per parse, so a small fragment may take more
// rounds: as many as fit in the parsing three rounds of the largest fragment
// cost, at most kMostSettleRounds.
constexpr std::size_t kSettleBudgetBytes = kSettleRounds * kSettleAllRoundsBytes;
constexpr int kMostSettleRounds = 64;

MailError html_too_large() { return mime_limit_exceeded_error("html body exceeds MAX_HTML_BYTES"); }

// Large inputs get one settling pass: each costs a full parse. `total_bytes`
// is the size of all the HTML one message shows.
int settle_rounds(std::size_t total_bytes) {
  if (total_bytes > kSettleAllRoundsBytes) return 1;
  const std::size_t affordable = kSettleBudgetBytes / std::max<std::size_t>(total_bytes, 1);
  return static_cast<int>(std::clamp<std::size_t>(affordable, kSettleRounds, kMostSettleRounds));
}

// The most our output may take of `input_bytes`: what ordinary markup grows to
// (a bare "<a>" gains our rel and an end tag, 14 times its size), with the
// budget of the parser's reopened copies of formatting elements.
std::size_t output_limit(std::size_t input_bytes) { return 16 * input_bytes + 64 * 1024; }

// One HTML fragment within `max_elements`; `elements` is what it used. One the
// parser cannot read within its memory limit, or whose output would pass its
// own limit, is sanitised again without its formatting elements, which the
// parser then cannot reopen: their text stays. Empty when even that passes.
std::optional<std::string> sanitised_fragment(std::string_view html, int rounds, std::size_t max_elements,
                                              std::size_t& elements) {
  for (const auto formatting : {sanitize::Formatting::Kept, sanitize::Formatting::LeftOut}) {
    std::optional<Serialised> pass = sanitise_once(html, max_elements, formatting, elements);
    if (!pass) continue;
    // A tree that would read back differently is settled by parsing our own
    // output again, so the result reads back as itself. A round that writes back
    // what it read has settled: further rounds would too; one past the memory
    // limit leaves the output as it stands.
    for (int round = 0; round < rounds && pass->restructured; ++round) {
      std::optional<Serialised> again = settle_once(*pass, max_elements);
      if (!again || again->html == pass->html) break;
      pass = std::move(again);
    }
    if (pass->html.size() <= output_limit(html.size())) return std::move(pass->html);
  }
  return std::nullopt;
}

}  // namespace

Result<SanitizedHtml> sanitize_html(std::string_view html) {
  if (html.size() > MAX_HTML_BYTES) return std::unexpected(html_too_large());
  SanitizedHtml result;
  result.remote_content = sanitize::prescan_html(html);
  std::size_t elements = 0;
  std::optional<std::string> fragment =
      sanitised_fragment(html, settle_rounds(html.size()), sanitize::kMaxParserElements, elements);
  if (!fragment) return std::unexpected(html_too_large());
  result.html = std::move(*fragment);
  return result;
}

namespace sanitize {

std::vector<std::string_view> attributes_that_matter(std::string_view tag) {
  std::vector<std::string_view> names(kGenericAttributes.begin(), kGenericAttributes.end());
  const TagInfo info = classify(tag);
  if (info.allowed != nullptr && info.attributes != nullptr) {
    for (std::string_view name : info.attributes->attributes) {
      if (!name.empty()) names.push_back(name);
    }
  }
  // Our own marker of a blocked source; an input's type (a hidden one stays in
  // its table) and an annotation-xml's encoding (HTML inside it), which the
  // parser reads. A font's color, face and size are among its own.
  if (tag == "img") names.push_back(BLOCKED_SRC_ATTRIBUTE);
  if (tag == "input") names.push_back("type");
  if (tag == "annotation-xml") names.push_back("encoding");
  return names;
}

std::uint64_t parsed_bytes_on_this_thread() { return t_parsed_bytes; }

std::uint64_t parser_memory_on_this_thread() { return t_parser_bytes; }

void set_parser_memory_limit_ForTesting(std::optional<std::size_t> bytes) { t_parser_memory_limit = bytes; }

std::string plain_text_html(std::string_view text) {
  std::string html = "<html><body>";
  html.reserve(text.size() + 32);
  for (char c : text) {
    switch (c) {
      case '\n':
        html += "<br/>";
        break;
      case '\r':
        break;
      case '&':
        html += "&amp;";
        break;
      case '<':
        html += "&lt;";
        break;
      case '>':
        html += "&gt;";
        break;
      default:
        html.push_back(c);
    }
  }
  html += "</body></html>";
  return html;
}

// Characters the parser does not keep as they are: NUL is dropped, other
// controls and noncharacters become U+FFFD, invalid UTF-8 too.
bool parser_keeps_text(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char d = decode_utf8_char(text, i);
    if (d.code_point != '\r' && (d.code_point == 0 || needs_numeric_reference(d.code_point))) return false;
    i += d.length;
  }
  return true;
}

void merge_report(RemoteContentReport& into, const RemoteContentReport& part) {
  for (const std::string& host : part.remote_hosts) {
    if (into.remote_hosts.size() >= MAX_REMOTE_HOSTS) break;
    if (std::find(into.remote_hosts.begin(), into.remote_hosts.end(), host) == into.remote_hosts.end()) {
      into.remote_hosts.push_back(host);
    }
  }
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - into.remote_reference_count;
  into.remote_reference_count += std::min(room, part.remote_reference_count);
  into.active_content = into.active_content || part.active_content;
}

// The first part's HTML is taken as it is rather than copied.
void append_or_take(std::string& html, std::string&& part) {
  if (html.empty()) {
    html = std::move(part);
  } else {
    html += part;
  }
}

Result<SanitizedHtml> sanitize_parts(std::span<const ShownPart> parts) {
  std::size_t html_bytes = 0;
  for (const ShownPart& part : parts) {
    if (part.kind == ShownPart::Kind::Html) html_bytes += part.content.size();
  }
  if (html_bytes > MAX_HTML_BYTES) return std::unexpected(html_too_large());
  const int rounds = settle_rounds(html_bytes);
  std::size_t elements_left = kMaxParserElements;
  SanitizedHtml result;
  for (const ShownPart& part : parts) {
    switch (part.kind) {
      case ShownPart::Kind::Html: {
        merge_report(result.remote_content, prescan_html(part.content));
        std::size_t used = 0;
        std::optional<std::string> fragment = sanitised_fragment(part.content, rounds, elements_left, used);
        if (!fragment) return std::unexpected(html_too_large());
        append_or_take(result.html, std::move(*fragment));
        elements_left -= std::min(used, elements_left);
        break;
      }
      case ShownPart::Kind::Text: {
        SanitizedHtml text = sanitize_plain_text(part.content);
        merge_report(result.remote_content, text.remote_content);
        append_or_take(result.html, std::move(text.html));
        break;
      }
      case ShownPart::Kind::Notice:
        result.html += "<p>";
        escape_text(result.html, part.content);
        result.html += "</p>";
        break;
    }
  }
  return result;
}

// The parser reads that markup as text nodes and br elements directly in the
// fragment (html and body tags are ignored there, the three references decode
// to their characters), which our serialiser writes as the escaped text and
// "<br>", with no restructuring. Text the parser would change takes the full
// path where it fits the parser's size and bound; beyond them it is written
// directly too, its odd characters as numeric references.
SanitizedHtml sanitize_plain_text(std::string_view text) {
  const std::string html = plain_text_html(text);
  if (!parser_keeps_text(text) && html.size() <= MAX_HTML_BYTES && !bound_for_parser(html).changed) {
    if (auto sanitised = sanitize_html(html)) return std::move(*sanitised);
  }
  SanitizedHtml result;
  result.remote_content = prescan_html(html);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t run = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
    escape_text(out, text.substr(run, i - run));
    if (i < text.size() && text[i] == '\n') out += "<br>";
    run = i + 1;
  }
  result.html = std::move(out);
  return result;
}

}  // namespace sanitize
}  // namespace larkspine::mail::mime
