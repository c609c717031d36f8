#include "sanitize/bound.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "larkspine/mail/mime/sanitize.hpp"
#include "text/unicode.hpp"

namespace larkspine::mail::mime::sanitize {
namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view name) {
  for (std::string_view entry : list) {
    if (entry == name) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 19> kVoid = {"area",  "base",  "basefont", "bgsound", "br",    "col",    "embed",
                                                    "frame", "hr",    "image",    "img",     "input", "keygen", "link",
                                                    "meta",  "param", "source",   "track",   "wbr"};
constexpr std::array<std::string_view, 9> kRawText = {"script",   "style",    "xmp",   "iframe",   "noembed",
                                                      "noframes", "textarea", "title", "plaintext"};
constexpr std::array<std::string_view, 33> kClosesP = {
    "address",    "article", "aside",  "blockquote", "center", "details", "dialog", "dir", "div", "dl", "fieldset",
    "figcaption", "figure",  "footer", "header",     "hgroup", "main",    "menu",   "nav", "ol",  "p",  "search",
    "section",    "summary", "ul",     "h1",         "h2",     "h3",      "h4",     "h5",  "h6"};
constexpr std::array<std::string_view, 7> kClosesPToo = {"pre", "listing", "form", "plaintext", "table", "hr", "xmp"};
constexpr std::array<std::string_view, 6> kHeadings = {"h1", "h2", "h3", "h4", "h5", "h6"};
constexpr std::array<std::string_view, 11> kScopeBoundary = {
    "applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "foreignobject", "desc"};
constexpr std::array<std::string_view, 14> kFormatting = {"a",    "b", "big",   "code",   "em",     "font", "i",
                                                          "nobr", "s", "small", "strike", "strong", "tt",   "u"};
constexpr std::array<std::string_view, 7> kMarkers = {"applet", "object", "marquee", "template", "td", "th", "caption"};
// Start tags the parser handles without reopening formatting elements, beside
// those that close a paragraph (of which only xmp reopens them).
constexpr std::array<std::string_view, 36> kNoReconstruct = {
    "li",      "dd",    "dt",       "td",       "th",      "tr",    "tbody",    "thead", "tfoot",
    "caption", "col",   "colgroup", "html",     "body",    "head",  "frameset", "base",  "basefont",
    "bgsound", "link",  "meta",     "noframes", "script",  "style", "template", "title", "param",
    "source",  "track", "textarea", "iframe",   "noembed", "rb",    "rtc",      "rp",    "rt"};
// Table parts that close a select inside a table.
constexpr std::array<std::string_view, 8> kClosingASelectInATable = {"caption", "table", "tbody", "tfoot",
                                                                     "thead",   "tr",    "td",    "th"};
// Inside a table these close whatever is open above the table's nearest part.
constexpr std::array<std::string_view, 9> kTableSections = {"caption", "colgroup", "col", "tbody", "tfoot",
                                                            "thead",   "tr",       "td",  "th"};
constexpr std::array<std::string_view, 11> kTableContexts = {"table", "tbody",   "thead",    "tfoot",    "tr",  "td",
                                                             "th",    "caption", "colgroup", "template", "html"};
// Where text of white space alone goes in as it is, reopening nothing.
constexpr std::array<std::string_view, 5> kTableText = {"table", "tbody", "thead", "tfoot", "tr"};
// Foreign elements whose content the parser reads as HTML again.
constexpr std::array<std::string_view, 8> kIntegrationPoints = {
    "foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext"};
// Elements that hold a block of their own (the parser's special ones that may be
// open): a formatting element closed around one is moved into it.
constexpr std::array<std::string_view, 61> kSpecial = {
    "address",      "applet",  "article",  "aside",    "blockquote", "body",
    "button",       "caption", "center",   "colgroup", "menuitem",   "dd",
    "details",      "dir",     "div",      "dl",       "dt",         "fieldset",
    "figcaption",   "figure",  "footer",   "form",     "frameset",   "h1",
    "h2",           "h3",      "h4",       "h5",       "h6",         "head",
    "header",       "hgroup",  "html",     "li",       "listing",    "marquee",
    "menu",         "nav",     "noscript", "object",   "ol",         "p",
    "pre",          "section", "select",   "summary",  "table",      "tbody",
    "td",           "tfoot",   "th",       "thead",    "tr",         "ul",
    "mi",           "mo",      "mn",       "ms",       "mtext",      "annotation-xml",
    "foreignobject"};
// HTML start tags that end svg or math content where it is not read as HTML
// (beside a font with a color, face or size).
constexpr std::array<std::string_view, 44> kBreakout = {
    "b",     "big",   "blockquote", "body",   "br",   "center", "code",  "dd", "div",  "dl",   "dt",
    "em",    "embed", "h1",         "h2",     "h3",   "h4",     "h5",    "h6", "head", "hr",   "i",
    "img",   "li",    "listing",    "menu",   "meta", "nobr",   "ol",    "p",  "pre",  "ruby", "s",
    "small", "span",  "strong",     "strike", "sub",  "sup",    "table", "tt", "u",    "ul",   "var"};
constexpr std::array<std::string_view, 11> kIgnoredInBody = {"html",     "head",  "body",  "frameset", "caption", "col",
                                                             "colgroup", "tbody", "tfoot", "thead",    "frame"};

// The lists above a name is on, as bits, looked up once per tag.
enum Kind : std::uint16_t {
  kVoidKind = 1 << 0,
  kRawTextKind = 1 << 1,
  kClosesPKind = 1 << 2,  // kClosesP or kClosesPToo
  kHeadingKind = 1 << 3,
  kScopeBoundaryKind = 1 << 4,
  kFormattingKind = 1 << 5,
  kMarkerKind = 1 << 6,
  kNoReconstructKind = 1 << 7,
  kIgnoredInBodyKind = 1 << 8,
  kBreakoutKind = 1 << 9,
  kSpecialKind = 1 << 10,
};

std::uint16_t kinds_of(std::string_view name) {
  static const std::unordered_map<std::string_view, std::uint16_t> table = [] {
    std::unordered_map<std::string_view, std::uint16_t> kinds;
    auto add = [&kinds](const auto& list, Kind kind) {
      for (std::string_view entry : list) kinds[entry] |= kind;
    };
    add(kVoid, kVoidKind);
    add(kRawText, kRawTextKind);
    add(kClosesP, kClosesPKind);
    add(kClosesPToo, kClosesPKind);
    add(kHeadings, kHeadingKind);
    add(kScopeBoundary, kScopeBoundaryKind);
    add(kFormatting, kFormattingKind);
    add(kMarkers, kMarkerKind);
    add(kNoReconstruct, kNoReconstructKind);
    add(kIgnoredInBody, kIgnoredInBodyKind);
    add(kBreakout, kBreakoutKind);
    add(kSpecial, kSpecialKind);
    return kinds;
  }();
  const auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

constexpr bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The bytes a character of an attribute takes once escaped by our output
// ("&amp;", "&lt;", "&quot;"), and at most three for each byte of a character
// outside ASCII (a numeric reference, "&nbsp;" or U+FFFD).
constexpr std::size_t escaped_bytes(char c) {
  switch (c) {
    case '&':
      return 5;
    case '<':
    case '>':
      return 4;
    case '"':
      return 6;
    default:
      return static_cast<unsigned char>(c) < 0x80 ? 1 : 3;
  }
}

// One attribute of a tag's text after its name, as the tokenizer splits them:
// the name is [begin, name_end), the value (without its quotes) [value_begin,
// value_end), and the attribute's whole text [begin, end).
struct AttributeSpan {
  std::size_t begin = 0;
  std::size_t name_end = 0;
  bool has_value = false;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  std::size_t end = 0;
};

// Visits the attributes of `text`, a tag's text from the end of its name, up to
// the '>' that ends the tag (one outside a quoted value); returns where that is,
// or text.size() when the tag is left open.
template <class Visit>
std::size_t for_each_attribute(std::string_view text, Visit&& visit) {
  const std::size_t n = text.size();
  const auto ends_name = [](char c) { return is_space(c) || c == '/' || c == '=' || c == '>'; };
  std::size_t k = 0;
  while (true) {
    while (k < n && (is_space(text[k]) || text[k] == '/')) ++k;
    if (k >= n || text[k] == '>') return k;
    AttributeSpan span;
    span.begin = k;
    ++k;  // a name may start with '='
    while (k < n && !ends_name(text[k])) ++k;
    span.name_end = span.end = k;
    while (k < n && is_space(text[k])) ++k;
    if (k < n && text[k] == '=') {
      ++k;
      while (k < n && is_space(text[k])) ++k;
      span.has_value = true;
      if (k < n && (text[k] == '"' || text[k] == '\'')) {
        const std::size_t close = text.find(text[k], k + 1);
        span.value_begin = k + 1;
        span.value_end = close == std::string_view::npos ? n : close;
        k = close == std::string_view::npos ? n : close + 1;
      } else {
        span.value_begin = k;
        while (k < n && !is_space(text[k]) && text[k] != '>') ++k;
        span.value_end = k;
      }
      span.end = k;
    }
    visit(span);
  }
}

// A start tag's attributes: how many (a repeated name counts again: an
// estimate upwards) and the most bytes our output writes of them.
struct AttributeText {
  std::size_t count = 0;
  std::size_t escaped = 0;
};

AttributeText read_attributes(std::string_view text) {
  AttributeText read;
  const auto take = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) read.escaped += escaped_bytes(text[k]);
  };
  for_each_attribute(text, [&](const AttributeSpan& span) {
    ++read.count;
    take(span.begin, span.name_end);
    if (!span.has_value) return;
    read.escaped += 3;  // ="" around the value
    take(span.value_begin, span.value_end);
  });
  return read;
}

// The parser's memory for one copy: a node with its child list, and per
// attribute its record, its place in the list and the first 16 bytes each of
// its copied name and value (the rest counts as the attribute text's bytes).
constexpr std::size_t kCopyNodeBytes = 144;
constexpr std::size_t kCopyAttributeBytes = 160;

// What one reopened copy of a formatting element costs the parser and our
// output, which writes its tags (a link's with our rel) and at most all of its
// attributes.
CopyCost copy_cost(std::string_view name, std::string_view attributes) {
  const AttributeText read = read_attributes(attributes);
  constexpr std::size_t kLinkRel = std::string_view(" rel=\"\"").size() + LINK_REL.size();
  const std::size_t tags = 2 * name.size() + 5 + (name == "a" ? kLinkRel : 0);
  return {kCopyNodeBytes + kCopyAttributeBytes * read.count + attributes.size(), tags + read.escaped};
}

class Model {
 public:
  Model(std::string_view in, std::size_t max_elements, Formatting formatting)
      : in_(in), max_elements_(max_elements), formatting_(formatting), copy_budget_(copy_budget(in.size())) {}

  std::optional<std::string> run();
  std::size_t elements() const { return elements_; }

 private:
  bool in_stack(const std::string& name) const {
    auto it = counts_.find(name);
    return it != counts_.end() && it->second > 0;
  }
  // `foreign_content`: what the element holds is read as svg or math.
  std::size_t push(const std::string& name, std::uint16_t kinds, bool foreign_content = false) {
    stack_.push_back(name);
    stack_kinds_.push_back(kinds);
    foreign_content_.push_back(foreign_content);
    const std::size_t id = open_.size();
    open_.push_back(true);
    stack_ids_.push_back(id);
    ++counts_[name];
    if (name == "svg" || name == "math") ++foreign_open_;
    return id;
  }
  void pop() {
    const std::string name = std::move(stack_.back());
    const std::uint16_t kinds = stack_kinds_.back();
    --counts_[name];
    if (name == "svg" || name == "math") --foreign_open_;
    stack_.pop_back();
    stack_kinds_.pop_back();
    foreign_content_.pop_back();
    open_[stack_ids_.back()] = false;
    stack_ids_.pop_back();
    if ((kinds & kMarkerKind) != 0) clear_to_marker();
  }

  // Removes the element at `index` of the stack, which holds no marker.
  void erase_at(std::size_t index) {
    const std::string& name = stack_[index];
    --counts_[name];
    if (name == "svg" || name == "math") --foreign_open_;
    open_[stack_ids_[index]] = false;
    const auto at = static_cast<std::ptrdiff_t>(index);
    stack_.erase(stack_.begin() + at);
    stack_kinds_.erase(stack_kinds_.begin() + at);
    foreign_content_.erase(foreign_content_.begin() + at);
    stack_ids_.erase(stack_ids_.begin() + at);
  }
  // Puts a new HTML element `name` at `index` of the stack; its id.
  std::size_t insert_at(std::size_t index, const std::string& name) {
    const auto at = static_cast<std::ptrdiff_t>(index);
    const std::size_t id = open_.size();
    open_.push_back(true);
    stack_.insert(stack_.begin() + at, name);
    stack_kinds_.insert(stack_kinds_.begin() + at, kinds_of(name));
    foreign_content_.insert(foreign_content_.begin() + at, false);
    stack_ids_.insert(stack_ids_.begin() + at, id);
    ++counts_[name];
    return id;
  }
  std::size_t stack_index_of(std::size_t id) const {
    for (std::size_t i = stack_ids_.size(); i-- > 0;) {
      if (stack_ids_[i] == id) return i;
    }
    return std::string::npos;
  }
  std::size_t entry_of(std::size_t id) const {
    for (std::size_t i = active_.size(); i-- > 0;) {
      if (!active_[i].marker && active_[i].id == id) return i;
    }
    return std::string::npos;
  }

  // The adoption agency, where the formatting element `subject` that a token
  // closes has a block above it: the parser keeps that block and what is above
  // it open, moves the block out of the element and into a copy of it, and
  // copies the listed formatting elements on the way, up to three (the
  // parser's rounds, at most eight). Each copy is charged as a reopened one
  // (elements and copy budget). A round whose copies pass a budget makes none:
  // end tags written before the token close the elements above the formatting
  // element first, so the parser closes it with no block to move, and the text
  // that follows stays, outside those blocks. False when there is no such
  // block: the token closes the element as usual.
  bool adopt_around_block(const std::string& subject);

  // A model of the parser's list of active formatting elements: entries are the
  // tag name with its attribute text; markers stand for cells and the like.
  struct Active {
    std::string name;
    std::string_view attributes;
    bool marker = false;
    std::size_t id = 0;  // the open element it stands for
    CopyCost cost{};     // copy_cost of its attributes
  };
  void clear_to_marker() {
    while (!active_.empty()) {
      const bool marker = active_.back().marker;
      active_.pop_back();
      if (marker) break;
    }
  }
  std::size_t since_marker() const {
    std::size_t n = 0;
    for (std::size_t i = active_.size(); i-- > 0 && !active_[i].marker;) ++n;
    return n;
  }
  bool listed(std::size_t id) const {
    for (std::size_t i = active_.size(); i-- > 0;) {
      if (!active_[i].marker && active_[i].id == id) return true;
    }
    return false;
  }
  // The parser reopens, before text and most start tags, every listed element
  // closed since; each reopened copy is an element with a copy of every
  // attribute. Copies are made while they fit the element budget and the copy
  // budget. The entries past that are forgotten: an end tag for each, last
  // first, written before the token, makes the parser drop it from its list
  // (it is not open), so the text that follows stays, without that formatting.
  // False past a budget inside a select, svg or math.
  bool reconstruct() {
    std::size_t from = active_.size();
    while (from > 0 && !active_[from - 1].marker && !open_[active_[from - 1].id]) --from;
    std::size_t kept = from;
    CopyCost spent = copied_;
    for (std::size_t elements = elements_; kept < active_.size(); ++kept, ++elements) {
      const CopyCost& cost = active_[kept].cost;
      if (elements >= max_elements_ || cost.parser > copy_budget_.parser - spent.parser ||
          cost.output > copy_budget_.output - spent.output) {
        break;
      }
      spent.parser += cost.parser;
      spent.output += cost.output;
    }
    // A select ignores those end tags, and inside svg or math one may close an
    // element of its name there instead.
    if (kept < active_.size() && (in_stack("select") || foreign_open_ > 0)) return false;
    // The end tags come before the token, so the parser reads them before it
    // reopens anything.
    while (active_.size() > kept) {
      const std::string name = std::move(active_.back().name);
      active_.pop_back();
      // An end tag first closes a current element of its name that is not
      // listed, and goes no further.
      while (!stack_.empty() && stack_.back() == name && !listed(stack_ids_.back())) {
        forgotten_ += "</" + name + ">";
        pop();
      }
      forgotten_ += "</" + name + ">";
    }
    copied_ = spent;
    for (std::size_t i = from; i < active_.size(); ++i) {
      ++elements_;
      active_[i].id = push(active_[i].name, kinds_of(active_[i].name));
    }
    return true;
  }
  // False when the list is full; three identical entries make room as the parser does.
  bool add_formatting(const std::string& name, std::string_view attributes) {
    std::size_t identical = 0, earliest = active_.size();
    for (std::size_t i = active_.size(); i-- > 0 && !active_[i].marker;) {
      if (active_[i].name == name && active_[i].attributes == attributes) {
        ++identical;
        earliest = i;
      }
    }
    if (identical >= 3) {
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(earliest));
    } else if (since_marker() >= kMaxActiveFormatting) {
      return false;
    }
    // Its id is the one push() gives next.
    active_.push_back({name, attributes, false, open_.size(), copy_cost(name, attributes)});
    return true;
  }
  void remove_formatting(const std::string& name) {
    for (std::size_t i = active_.size(); i-- > 0 && !active_[i].marker;) {
      if (active_[i].name == name) {
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }
  // Index of the nearest `name` above any scope boundary, or npos.
  std::size_t find_in_scope(const std::string& name, bool button_scope) const {
    if (!in_stack(name)) return std::string::npos;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i] == name) return i;
      if ((stack_kinds_[i] & kScopeBoundaryKind) != 0 || (button_scope && stack_[i] == "button")) {
        return std::string::npos;
      }
    }
    return std::string::npos;
  }
  void pop_to(std::size_t index) {
    while (stack_.size() > index) pop();
  }
  // Whether the current node's content is read as svg or math.
  bool foreign() const { return !foreign_content_.empty() && foreign_content_.back(); }
  // Whether the parser reads the current token as inside a select: the nearest
  // open HTML select or template is a select.
  bool in_select() const {
    if (!in_stack("select")) return false;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (i > 0 && foreign_content_[i - 1]) continue;
      if (stack_[i] == "select") return true;
      if (stack_[i] == "template") return false;
    }
    return false;
  }
  void close_select() {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i] == "select") {
        pop_to(i);
        return;
      }
    }
  }
  bool in_table_scope(std::string_view name) const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i] == name) return true;
      if (stack_[i] == "table" || stack_[i] == "template" || stack_[i] == "html") return false;
    }
    return false;
  }
  // A start tag read inside a select, which keeps only options, their groups,
  // rules, scripts and templates; true when it is done with (kept or ignored),
  // false when it closed the select and is read as outside it.
  bool start_tag_in_select(const std::string& name, std::uint16_t kinds, bool& keep);
  // An end tag read inside a select; the same answer.
  bool end_tag_in_select(const std::string& name);
  void close_p() {
    const std::size_t at = find_in_scope("p", true);
    if (at != std::string::npos) pop_to(at);
  }
  // Pops to the nearest of `names`, not past any of `stops`.
  template <std::size_t N, std::size_t M>
  void close_nearest(const std::array<std::string_view, N>& names, const std::array<std::string_view, M>& stops) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (one_of(names, stack_[i])) {
        pop_to(i);
        return;
      }
      if (one_of(stops, stack_[i])) return;
    }
  }

  // Whether start tag `name` ends svg or math content.
  static bool breaks_out(std::string_view name, std::uint16_t kinds, std::string_view attributes) {
    if ((kinds & kBreakoutKind) != 0) return true;
    if (name != "font") return false;
    bool presentational = false;
    for_each_attribute(attributes, [&](const AttributeSpan& span) {
      const std::string_view attribute = attributes.substr(span.begin, span.name_end - span.begin);
      presentational = presentational || ascii_iequals(attribute, "color") || ascii_iequals(attribute, "face") ||
                       ascii_iequals(attribute, "size");
    });
    return presentational;
  }
  // The parser, reading a fragment, keeps the HTML that ends svg or math content
  // inside the foreign element, which our output leaves out with all it holds;
  // a browser ends the foreign elements there and shows what follows. End tags
  // written before the token end them for the parser too.
  void end_foreign_content() {
    while (foreign()) {
      forgotten_ += "</" + stack_.back() + ">";
      pop();
    }
  }

  // The attribute text of a tag past kMaxTagAttributes as it goes to the
  // parser: the attributes that matter of start tag `tag` (none of an end tag,
  // whose `tag` is empty), the first of each name, and a closing slash.
  std::string_view bound_attributes(std::string_view tag, std::string_view attributes) {
    const std::vector<std::string_view> names =
        tag.empty() ? std::vector<std::string_view>() : attributes_that_matter(tag);
    std::vector<bool> seen(names.size(), false);
    std::string kept;
    std::size_t count = 0, last_end = 0;
    for_each_attribute(attributes, [&](const AttributeSpan& span) {
      ++count;
      last_end = span.end;
      const std::string_view name = attributes.substr(span.begin, span.name_end - span.begin);
      for (std::size_t j = 0; j < names.size(); ++j) {
        if (!ascii_iequals(name, names[j])) continue;
        if (!seen[j]) {
          seen[j] = true;
          kept.push_back(' ');
          kept.append(attributes.substr(span.begin, span.end - span.begin));
        }
        return;
      }
    });
    if (attributes.ends_with('/') && (count == 0 || last_end < attributes.size())) kept += " /";
    return bounded_attributes_.emplace_back(std::move(kept));
  }

  // False: leave the tag out. `kinds` is kinds_of(name).
  bool start_tag(const std::string& name, std::uint16_t kinds, bool self_closing, std::string_view attributes);
  bool end_tag(const std::string& name, std::uint16_t kinds);

  std::string_view in_;
  std::size_t max_elements_;
  Formatting formatting_;
  CopyCost copy_budget_;
  CopyCost copied_;        // copy_cost of the copies made so far, summed
  std::string forgotten_;  // end tags to write before the current token
  std::vector<std::string> stack_;
  std::vector<std::uint16_t> stack_kinds_;  // kinds_of each entry of stack_
  std::vector<std::size_t> stack_ids_;
  std::vector<bool> open_;  // by element id
  bool truncated_ = false;
  std::unordered_map<std::string, std::size_t> counts_;
  std::size_t foreign_open_ = 0;       // open svg and math elements
  std::vector<bool> foreign_content_;  // of each entry of stack_: push()'s foreign_content
  bool raw_text_ = false;              // the latest start tag opened an HTML raw-text element
  std::vector<Active> active_;
  std::deque<std::string> bounded_attributes_;  // bound_attributes' results, which active_ may hold
  std::size_t elements_ = 0;
};

bool Model::adopt_around_block(const std::string& subject) {
  bool adopted = false;
  for (int round = 0; round < 8; ++round) {
    std::size_t entry = std::string::npos;
    for (std::size_t i = active_.size(); i-- > 0 && !active_[i].marker;) {
      if (active_[i].name == subject) {
        entry = i;
        break;
      }
    }
    if (entry == std::string::npos) return adopted;
    const std::size_t formatting = stack_index_of(active_[entry].id);
    if (formatting == std::string::npos || find_in_scope(subject, false) == std::string::npos) return adopted;
    std::size_t block = formatting + 1;
    while (block < stack_.size() && (stack_kinds_[block] & kSpecialKind) == 0) ++block;
    if (block == stack_.size()) {
      if (!adopted) return false;
      pop_to(formatting);
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(entry));
      return true;
    }
    adopted = true;
    // What this round copies: the element, and the listed ones among the three
    // below the block that the parser visits before reaching it.
    CopyCost cost = active_[entry].cost;
    std::size_t copies = 1;
    for (std::size_t index = block, step = 0; step < 3 && index - 1 > formatting; ++step) {
      --index;
      const std::size_t listed_at = entry_of(stack_ids_[index]);
      if (listed_at == std::string::npos) continue;
      cost.parser += active_[listed_at].cost.parser;
      cost.output += active_[listed_at].cost.output;
      ++copies;
    }
    if (elements_ + copies > max_elements_ || cost.parser > copy_budget_.parser - copied_.parser ||
        cost.output > copy_budget_.output - copied_.output) {
      while (stack_.size() > formatting + 1) {
        forgotten_ += "</" + stack_.back() + ">";
        const std::size_t listed_at = entry_of(stack_ids_.back());
        if (listed_at != std::string::npos) active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(listed_at));
        pop();
      }
      pop();
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(entry));
      return true;
    }
    copied_.parser += cost.parser;
    copied_.output += cost.output;
    elements_ += copies;
    std::size_t bookmark = entry;
    std::size_t index = block;
    bool last_is_block = true;
    for (int step = 0; step < 3; ++step) {
      --index;
      if (index == stack_index_of(active_[entry].id)) break;
      const std::size_t listed_at = entry_of(stack_ids_[index]);
      if (listed_at == std::string::npos) {
        erase_at(index);
        --block;
        continue;
      }
      // The copy stands in the list and on the stack where the element was.
      const std::string name = stack_[index];
      erase_at(index);
      active_[listed_at].id = insert_at(index, name);
      if (last_is_block) bookmark = listed_at + 1;
      last_is_block = false;
    }
    // The element's copy goes into the list at the bookmark and onto the stack just above the block.
    Active copy = active_[entry];
    erase_at(stack_index_of(copy.id));
    --block;
    if (entry < bookmark) --bookmark;
    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(entry));
    copy.id = insert_at(block + 1, copy.name);
    active_.insert(active_.begin() + static_cast<std::ptrdiff_t>(bookmark), std::move(copy));
  }
  return adopted;
}

bool Model::start_tag_in_select(const std::string& name, std::uint16_t kinds, bool& keep) {
  keep = true;
  if (name == "select" || name == "input" || name == "keygen" || name == "textarea" ||
      (in_stack("table") && one_of(kClosingASelectInATable, name))) {
    close_select();
    return name == "select";  // read as </select>
  }
  if (name == "script" || name == "template") return false;
  if (name != "option" && name != "optgroup" && name != "hr") return true;  // ignored
  if (elements_ >= max_elements_) {
    keep = false;
    return true;
  }
  if (!stack_.empty() && stack_.back() == "option") pop();
  if (name != "option" && !stack_.empty() && stack_.back() == "optgroup") pop();
  ++elements_;
  if (name != "hr") push(name, kinds);
  return true;
}

bool Model::end_tag_in_select(const std::string& name) {
  if (name == "select" || (in_stack("table") && one_of(kClosingASelectInATable, name) && in_table_scope(name))) {
    close_select();
    return name == "select";
  }
  if (name == "optgroup" && stack_.size() > 1 && stack_.back() == "option" && stack_[stack_.size() - 2] == "optgroup") {
    pop();
  }
  if ((name == "option" || name == "optgroup") && !stack_.empty() && stack_.back() == name) pop();
  return name != "template";  // anything else is ignored
}

bool Model::start_tag(const std::string& name, std::uint16_t kinds, bool self_closing, std::string_view attributes) {
  if (foreign() && breaks_out(name, kinds, attributes)) end_foreign_content();
  const bool in_foreign = foreign();
  raw_text_ = false;
  if (!in_foreign && in_select()) {
    bool keep = true;
    if (start_tag_in_select(name, kinds, keep)) return keep;
  }
  if (!in_foreign && (kinds & kIgnoredInBodyKind) != 0 && !in_stack("table")) return true;
  if (elements_ >= max_elements_) return false;
  const bool closes_p = (kinds & kClosesPKind) != 0;
  if (!in_foreign && (!closes_p || name == "xmp") && (kinds & kNoReconstructKind) == 0 && !reconstruct()) {
    truncated_ = true;
    return false;
  }
  if (!in_foreign && name == "a" && !adopt_around_block("a")) {
    // A new link closes an open one and forgets it (the adoption agency).
    const std::size_t at = find_in_scope("a", false);
    if (at != std::string::npos) pop_to(at);
    remove_formatting("a");
  }
  if (!in_foreign && name == "nobr" && find_in_scope("nobr", false) != std::string::npos &&
      !adopt_around_block("nobr")) {
    pop_to(find_in_scope("nobr", false));
    remove_formatting("nobr");
  }
  if (!in_foreign && (kinds & kFormattingKind) != 0 && stack_.size() < kMaxParserDepth &&
      !add_formatting(name, attributes)) {
    return false;
  }
  if (!in_foreign) {
    if (one_of(kTableSections, name) && in_stack("table")) {
      while (!stack_.empty() && !one_of(kTableContexts, stack_.back())) pop();
    }
    if (closes_p) close_p();
    if ((kinds & kHeadingKind) != 0 && !stack_kinds_.empty() && (stack_kinds_.back() & kHeadingKind) != 0) pop();
    if (name == "li") {
      close_nearest(std::array<std::string_view, 1>{"li"},
                    std::array<std::string_view, 5>{"ul", "ol", "table", "td", "th"});
    } else if (name == "dd" || name == "dt") {
      close_nearest(std::array<std::string_view, 2>{"dd", "dt"},
                    std::array<std::string_view, 4>{"dl", "table", "td", "th"});
    } else if (name == "td" || name == "th") {
      close_nearest(std::array<std::string_view, 2>{"td", "th"}, std::array<std::string_view, 2>{"tr", "table"});
    } else if (name == "tr") {
      close_nearest(std::array<std::string_view, 1>{"tr"}, std::array<std::string_view, 3>{"tbody", "thead", "table"});
    } else if (name == "tbody" || name == "thead" || name == "tfoot") {
      close_nearest(std::array<std::string_view, 3>{"tbody", "thead", "tfoot"},
                    std::array<std::string_view, 1>{"table"});
    } else if (name == "table" && !stack_.empty() &&
               one_of(std::array<std::string_view, 5>{"table", "tbody", "thead", "tfoot", "tr"}, stack_.back())) {
      close_nearest(std::array<std::string_view, 1>{"table"}, std::array<std::string_view, 1>{"html"});
      if (!stack_.empty() && stack_.back() == "table") pop();
    } else if (name == "button" || name == "option" || name == "select") {
      const std::size_t at = find_in_scope(name, false);
      if (at != std::string::npos) pop_to(at);
    }
  }
  ++elements_;
  if ((kinds & kVoidKind) != 0 || (in_foreign && self_closing)) return true;
  if (stack_.size() >= kMaxParserDepth) {
    --elements_;
    return false;
  }
  const bool foreign_element = in_foreign || name == "svg" || name == "math";
  const bool integration_point = one_of(kIntegrationPoints, name) ||
                                 (name == "annotation-xml" && (text::icontains(attributes, "text/html") ||
                                                               text::icontains(attributes, "application/xhtml+xml")));
  push(name, kinds, foreign_element && !integration_point);
  raw_text_ = !in_foreign && (kinds & kRawTextKind) != 0;
  if ((kinds & kMarkerKind) != 0) active_.push_back({name, {}, true});
  return true;
}

bool Model::end_tag(const std::string& name, std::uint16_t kinds) {
  if ((name == "p" || name == "br") && foreign()) end_foreign_content();
  if (!foreign() && in_select() && end_tag_in_select(name)) return true;
  if (name == "p" || name == "br") {
    if (name == "p" && find_in_scope("p", true) != std::string::npos) {
      pop_to(find_in_scope("p", true));
      return true;
    }
    // The parser makes an element of a stray </p> or </br>; a </br> is read as
    // <br>, which reopens formatting elements.
    if (elements_ >= max_elements_) return false;
    if (name == "br" && !foreign() && !reconstruct()) {
      truncated_ = true;
      return false;
    }
    ++elements_;
    return true;
  }
  if ((kinds & kFormattingKind) != 0 && !foreign() && adopt_around_block(name)) return true;
  if ((kinds & kFormattingKind) != 0) {
    // The parser forgets the entry unless the element is open but out of scope.
    if (!in_stack(name) || find_in_scope(name, false) != std::string::npos) remove_formatting(name);
  }
  const std::size_t at = (kinds & kScopeBoundaryKind) != 0 ? (in_stack(name) ? stack_.size() : std::string::npos)
                                                           : find_in_scope(name, false);
  if (at == std::string::npos) return true;
  if (at == stack_.size()) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i] == name) {
        pop_to(i);
        break;
      }
    }
    return true;
  }
  pop_to(at);
  return true;
}

std::optional<std::string> Model::run() {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;  // input before this index is already in `out` (when changed)
  auto drop = [&](std::size_t from, std::size_t to) {
    if (!changed) {
      out.reserve(in_.size());
      changed = true;
    }
    out.append(in_.substr(copied, from - copied));
    copied = to;
  };
  // The end tags of forgotten entries go in before the token at `at`.
  auto write_forgotten = [&](std::size_t at) {
    if (forgotten_.empty()) return;
    drop(at, at);
    out += forgotten_;
    forgotten_.clear();
  };
  const std::size_t n = in_.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t lt = in_.find('<', i);
    if (lt == std::string_view::npos) lt = n;
    // Text reopens formatting elements unless it is only NULs (which the parser
    // drops), only white space where a table takes it as it is, or inside a select.
    const std::string_view text = in_.substr(i, lt - i);
    const bool in_table_text = !stack_.empty() && one_of(kTableText, stack_.back());
    const bool reopens = text.find_first_not_of(in_table_text ? std::string_view("\0\t\n\f\r ", 6)
                                                              : std::string_view("\0", 1)) != std::string_view::npos;
    if (reopens && !foreign() && !in_select()) {
      if (!reconstruct()) {
        drop(i, n);  // inside a select past a budget: the rest is left out
        break;
      }
      write_forgotten(i);
    }
    if (lt == n) break;
    i = lt + 1;
    if (i >= n) break;
    const char c = in_[i];
    if (c == '!') {
      if (in_.substr(i, 3) == "!--") {
        const std::size_t close = in_.find("-->", i + 3);
        i = close == std::string_view::npos ? n : close + 3;
      } else {
        const std::size_t close = in_.find('>', i);
        i = close == std::string_view::npos ? n : close + 1;
      }
      continue;
    }
    if (c == '?') {
      const std::size_t close = in_.find('>', i);
      i = close == std::string_view::npos ? n : close + 1;
      continue;
    }
    const bool closing = c == '/';
    std::size_t name_start = closing ? i + 1 : i;
    if (name_start >= n || !text::is_ascii_alpha(in_[name_start])) continue;
    std::size_t k = name_start;
    while (k < n && !is_space(in_[k]) && in_[k] != '/' && in_[k] != '>') ++k;
    const std::string name = to_ascii_lower(in_.substr(name_start, k - name_start));
    const std::size_t name_end = k;
    // Attributes: quoted values may hold '>'. A '/' just before the '>', outside
    // any attribute, makes the tag self-closing.
    std::size_t attribute_count = 0, last_attribute_end = 0;
    k = name_end + for_each_attribute(in_.substr(name_end), [&](const AttributeSpan& span) {
          ++attribute_count;
          last_attribute_end = span.end;
        });
    const std::size_t tag_end = k < n ? k + 1 : n;
    std::string_view attributes = in_.substr(name_end, k - name_end);
    const bool self_closing =
        k < n && attributes.ends_with('/') && (attribute_count == 0 || last_attribute_end < attributes.size());
    const bool bounded = attribute_count > kMaxTagAttributes;
    if (bounded) {
      // The parser drops a tag the input ends in; it would still compare its attributes.
      if (k >= n) {
        drop(lt, n);
        break;
      }
      attributes = bound_attributes(closing ? std::string_view() : std::string_view(name), attributes);
    }
    const std::uint16_t kinds = kinds_of(name);
    if (formatting_ == Formatting::LeftOut && (kinds & kFormattingKind) != 0) {
      drop(lt, tag_end);
      i = tag_end;
      continue;
    }
    const bool keep = closing ? end_tag(name, kinds) : start_tag(name, kinds, self_closing, attributes);
    write_forgotten(lt);
    if (truncated_) {
      drop(lt, n);
      break;
    }
    if (!keep) {
      drop(lt, tag_end);
    } else if (bounded) {
      drop(lt, tag_end);
      out.append(in_.substr(lt, name_end - lt));
      out.append(attributes);
      out.push_back('>');
    }
    i = tag_end;
    if (!closing && keep && raw_text_) {
      if (name == "plaintext") break;
      // Raw text runs to the matching end tag.
      std::size_t p = i;
      while (true) {
        const std::size_t end = text::ifind(in_, "</", p);
        if (end == std::string_view::npos) {
          p = n;
          break;
        }
        const std::size_t after = end + 2 + name.size();
        if (text::istarts_with(in_.substr(end + 2), name) &&
            (after >= n || is_space(in_[after]) || in_[after] == '/' || in_[after] == '>')) {
          p = end;
          break;
        }
        p = end + 2;
      }
      i = p;
    }
  }
  if (!changed) return std::nullopt;
  out.append(in_.substr(copied));
  return out;
}

}  // namespace

BoundedHtml bound_for_parser(std::string_view html, std::size_t max_elements, Formatting formatting) {
  Model model(html, max_elements, formatting);
  std::optional<std::string> changed = model.run();
  return BoundedHtml{std::move(changed), model.elements()};
}

}  // namespace larkspine::mail::mime::sanitize
