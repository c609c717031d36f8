/*
 * Turns the bytes of one IMAP server response into a typed Response, or into an offset and a
 * reason when they do not fit the grammar. The first byte tells a continuation, untagged data or a
 * tagged status apart, and untagged data is then passed on by its keyword. The parsers share one
 * Cursor by reference; its position only moves forward, so each must consume its tokens in wire
 * order. Failures travel up as Fail and become ParseError at the public entry. Two further entry
 * points work on results: one finds capabilities in a Response, the other turns date text into
 * seconds since 1970 UTC.
 */
#include <array>
#include <charconv>

#include "larkspine/mail/imap/response.hpp"

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::imap {

namespace {

// The text must be digits from end to end: from_chars alone would accept a minus sign for signed
// types and stop quietly at the first foreign byte. A value too large for T gives nothing, so
// "4294967296" fails as a 32-bit number, while "08" reads as 8.
template <class T>
std::optional<T> parse_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Error carried out of the cursor's readers.
struct Fail {
  std::size_t offset;
  // Points to a string literal at every place that builds a Fail, so it needs no owner.
  const char* what;
};

// Forward-only reader over borrowed bytes: they must outlive the cursor and every view it hands
// out. A failed read does not put the position back, so callers pass the error up instead of
// trying another form.
class Cursor {
 public:
  explicit Cursor(std::string_view raw) : s_(raw) {}

  [[nodiscard]] bool at_end() const { return p_ >= s_.size(); }
  // The NUL returned at the end matches none of the delimiters tested for, so accept, expect and
  // the scanning loops need no bounds check of their own.
  [[nodiscard]] char peek() const { return at_end() ? '\0' : s_[p_]; }
  [[nodiscard]] std::size_t pos() const { return p_; }
  [[nodiscard]] bool at_line_end() const { return at_end() || peek() == '\r' || peek() == '\n'; }

  std::expected<void, Fail> expect(char c, const char* what) {
    if (peek() != c) return std::unexpected(Fail{p_, what});
    ++p_;
    return {};
  }
  // Also serves for optional bytes, where the caller ignores the result.
  bool accept(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  void skip_spaces() {
    while (peek() == ' ') ++p_;
  }

  // Rest of the current line, line end excluded.
  std::string_view rest_of_line() {
    const std::size_t begin = p_;
    while (!at_line_end()) ++p_;
    return s_.substr(begin, p_ - begin);
  }

  // A run of bytes up to a blank, a line end or one of `stops`.
  std::string_view word(std::string_view stops) {
    // The result may be empty, and then the position has not moved. Loops that call this must
    // treat an empty word as an error or they would never end.
    const std::size_t begin = p_;
    while (!at_line_end() && peek() != ' ' && stops.find(peek()) == std::string_view::npos) ++p_;
    return s_.substr(begin, p_ - begin);
  }

  // Atom of a data item: no blank, parenthesis, brace, quote or line end; a
  // bracketed section ("BODY[1.HEADER]") and a partial origin ("<0>") belong to it.
  std::expected<std::string_view, Fail> atom() {
    const std::size_t begin = p_;
    while (!at_line_end()) {
      const char c = peek();
      if (c == ' ' || c == '(' || c == ')' || c == '{' || c == '"') break;
      // Inside the brackets blanks and parentheses are ordinary bytes, so "BODY[HEADER.FIELDS
      // (DATE)]" comes back as one atom. A closing bracket within quotes does not end the section.
      if (c == '[') {
        ++p_;
        bool quoted = false;
        while (!at_line_end() && (quoted || peek() != ']')) {
          if (peek() == '"') quoted = !quoted;
          // Steps over the backslash here and the escaped byte below, so that an escaped quote
          // does not toggle the quoted state.
          if (quoted && peek() == '\\') ++p_;
          ++p_;
        }
        if (peek() != ']') return std::unexpected(Fail{p_, "unterminated section"});
        ++p_;
        continue;
      }
      ++p_;
    }
    if (p_ == begin) return std::unexpected(Fail{p_, "atom expected"});
    return s_.substr(begin, p_ - begin);
  }

  // Returns a string of its own rather than a view, because the backslashes of escapes are left
  // out of the result.
  std::expected<std::string, Fail> quoted() {
    if (auto ok = expect('"', "quoted string expected"); !ok) return std::unexpected(ok.error());
    std::string out;
    for (;;) {
      if (at_line_end()) return std::unexpected(Fail{p_, "unterminated quoted string"});
      const char c = s_[p_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (at_line_end()) return std::unexpected(Fail{p_, "unterminated quoted string"});
        out.push_back(s_[p_++]);
        continue;
      }
      out.push_back(c);
    }
  }

  // For "{5}", a line end and "hello", the count is 5, the view is "hello" and the position ends
  // right behind it. The data is taken by length and never scanned, so it may hold line ends,
  // quotes or parentheses. The '~' before and the '+' after the count are optional and change
  // nothing.
  std::expected<std::string_view, Fail> literal() {
    accept('~');
    if (auto ok = expect('{', "literal expected"); !ok) return std::unexpected(ok.error());
    const std::size_t begin = p_;
    while (peek() >= '0' && peek() <= '9') ++p_;
    const auto count = parse_number<std::uint64_t>(s_.substr(begin, p_ - begin));
    if (!count) return std::unexpected(Fail{p_, "literal length expected"});
    accept('+');
    if (auto ok = expect('}', "literal brace expected"); !ok) return std::unexpected(ok.error());
    accept('\r');
    if (auto ok = expect('\n', "line end after literal expected"); !ok) {
      return std::unexpected(ok.error());
    }
    // Compared with the bytes left instead of added to the position, since a huge announced count
    // could wrap around in the sum. Passing this check also means the casts below lose nothing.
    if (*count > s_.size() - p_) return std::unexpected(Fail{p_, "literal shorter than announced"});
    const std::string_view data = s_.substr(p_, static_cast<std::size_t>(*count));
    p_ += static_cast<std::size_t>(*count);
    return data;
  }

  // A '~' alone may begin an ordinary atom; only with a brace right after it does it open a
  // literal.
  bool at_literal() const { return peek() == '{' || (peek() == '~' && p_ + 1 < s_.size() && s_[p_ + 1] == '{'); }

  // The byte after the three letters must end the token, so a longer word such as "NILS" is not
  // taken for NIL.
  bool at_nil() const {
    if (s_.size() - p_ < 3 || !ascii_iequals(s_.substr(p_, 3), "NIL")) return false;
    if (p_ + 3 == s_.size()) return true;
    const char next = s_[p_ + 3];
    return next == ' ' || next == ')' || next == '\r' || next == '\n';
  }

  // nstring: NIL, a quoted string or a literal.
  std::expected<std::optional<std::string>, Fail> nstring() {
    if (at_nil()) {
      p_ += 3;
      // NIL is a success without a value, distinct from the empty string that "" gives.
      return std::optional<std::string>{};
    }
    if (peek() == '"') {
      auto text = quoted();
      if (!text) return std::unexpected(text.error());
      return std::optional<std::string>{std::move(*text)};
    }
    if (at_literal()) {
      auto data = literal();
      if (!data) return std::unexpected(data.error());
      return std::optional<std::string>{std::string(*data)};
    }
    return std::unexpected(Fail{p_, "string expected"});
  }

  // astring: an atom, a quoted string or a literal.
  std::expected<std::string, Fail> astring() {
    if (peek() == '"') return quoted();
    if (at_literal()) {
      auto data = literal();
      if (!data) return std::unexpected(data.error());
      return std::string(*data);
    }
    // There is no NIL check in this method: an unquoted NIL is a name like any other here.
    const std::string_view text = word("(){\"");
    if (text.empty()) return std::unexpected(Fail{p_, "astring expected"});
    return std::string(text);
  }

  // Skips one value of any shape (nested lists included) without recursion.
  std::expected<void, Fail> skip_value() {
    // For "(a (b))" the depth runs 1, 2, 1, 0 and the loop ends at the last parenthesis. A plain
    // value leaves the depth at 0 and ends it after one pass, as continue also goes through the
    // loop condition. A list cut off by the line end fails in atom, which finds nothing to read
    // there.
    std::size_t depth = 0;
    do {
      if (depth > 0) skip_spaces();
      if (accept('(')) {
        // Bounds how deep a server can nest lists before the response is refused.
        if (++depth > kMaxListDepth) return std::unexpected(Fail{p_, "lists nested too deep"});
        continue;
      }
      if (peek() == ')') {
        if (depth == 0) return std::unexpected(Fail{p_, "unbalanced parenthesis"});
        ++p_;
        --depth;
        continue;
      }
      if (peek() == '"') {
        if (auto text = quoted(); !text) return std::unexpected(text.error());
      } else if (at_literal()) {
        if (auto data = literal(); !data) return std::unexpected(data.error());
      } else {
        if (auto text = atom(); !text) return std::unexpected(text.error());
      }
    } while (depth > 0);
    return {};
  }

  // The CR is optional but the LF is required, and nothing may follow it: the raw bytes must hold
  // exactly one response.
  std::expected<void, Fail> end_of_response() {
    accept('\r');
    if (!accept('\n') || !at_end()) return std::unexpected(Fail{p_, "trailing data"});
    return {};
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

std::optional<StatusKind> status_kind(std::string_view word) {
  if (ascii_iequals(word, "OK")) return StatusKind::Ok;
  if (ascii_iequals(word, "NO")) return StatusKind::No;
  if (ascii_iequals(word, "BAD")) return StatusKind::Bad;
  if (ascii_iequals(word, "PREAUTH")) return StatusKind::PreAuth;
  if (ascii_iequals(word, "BYE")) return StatusKind::Bye;
  return std::nullopt;
}

// Optional "[CODE args]" then the human text, to the end of the line; any
// bytes after that line (a literal the server tacked on) are ignored.
std::expected<void, Fail> read_status_text(Cursor& cursor, StatusResponse& status) {
  cursor.accept(' ');
  if (cursor.accept('[')) {
    std::string content;
    std::size_t depth = 0;
    bool quoted = false;
    for (;;) {
      if (cursor.at_line_end()) return std::unexpected(Fail{cursor.pos(), "unterminated response code"});
      const char c = cursor.peek();
      // A closing bracket ends the code only outside quotes and parentheses. "[X (a]b)] hi" gives
      // the name X, the arguments "(a]b)" and the text "hi".
      if (!quoted && depth == 0 && c == ']') break;
      if (c == '"') quoted = !quoted;
      if (!quoted && c == '(') ++depth;
      if (!quoted && c == ')' && depth > 0) --depth;
      content.push_back(c);
      if (!cursor.accept(c)) break;
    }
    (void)cursor.accept(']');
    const std::size_t blank = content.find(' ');
    ResponseCode code;
    // Without a blank the whole content is the name. Upper case lets later code compare names
    // exactly, as capability_list_of does.
    code.name = to_ascii_upper(std::string_view(content).substr(0, blank));
    if (blank != std::string::npos) {
      std::string_view args = std::string_view(content).substr(blank + 1);
      while (!args.empty() && args.front() == ' ') args.remove_prefix(1);
      while (!args.empty() && args.back() == ' ') args.remove_suffix(1);
      code.arguments = std::string(args);
    }
    status.code = std::move(code);
    cursor.accept(' ');
  }
  status.text = std::string(cursor.rest_of_line());
  return {};
}

// Runs of blanks, also at either end, make no empty entries: " A  B " gives A and B, and blanks
// alone give an empty list.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t begin = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > begin) out.emplace_back(text.substr(begin, i - begin));
  }
  return out;
}

// The spellings parse_list settles on, so its users can compare these attributes exactly whatever
// case the server sent.
constexpr std::array<std::string_view, 11> kKnownListAttributes = {
    "\\Noinferiors", "\\Noselect", "\\Marked", "\\Unmarked", "\\All",   "\\Archive",
    "\\Drafts",      "\\Flagged",  "\\Junk",   "\\Sent",     "\\Trash",
};

std::expected<Response, Fail> parse_list(Cursor& cursor) {
  ListData list;
  if (auto ok = cursor.expect(' ', "blank expected"); !ok) return std::unexpected(ok.error());
  if (auto ok = cursor.expect('(', "attribute list expected"); !ok) return std::unexpected(ok.error());
  for (;;) {
    cursor.skip_spaces();
    if (cursor.accept(')')) break;
    const std::string_view attribute = cursor.word("()");
    if (attribute.empty()) return std::unexpected(Fail{cursor.pos(), "attribute expected"});
    std::string spelled(attribute);
    for (std::string_view known : kKnownListAttributes) {
      // "\noselect" becomes "\Noselect"; an attribute not in the table keeps the server's
      // spelling.
      if (ascii_iequals(attribute, known)) spelled = std::string(known);
    }
    list.attributes.push_back(std::move(spelled));
  }
  if (auto ok = cursor.expect(' ', "blank expected"); !ok) return std::unexpected(ok.error());
  auto delimiter = cursor.nstring();
  if (!delimiter) return std::unexpected(delimiter.error());
  // NIL, an empty string or more than one byte leaves the delimiter unset without failing the
  // response.
  if (*delimiter && (*delimiter)->size() == 1) list.delimiter = std::move(**delimiter);
  if (auto ok = cursor.expect(' ', "blank expected"); !ok) return std::unexpected(ok.error());
  auto name = cursor.astring();
  if (!name) return std::unexpected(name.error());
  list.name = std::move(*name);
  // Extended LIST data may follow; it is not used.
  cursor.skip_spaces();
  while (!cursor.at_line_end()) {
    if (auto ok = cursor.skip_value(); !ok) return std::unexpected(ok.error());
    cursor.skip_spaces();
  }
  if (auto ok = cursor.end_of_response(); !ok) return std::unexpected(ok.error());
  return list;
}

std::expected<Response, Fail> parse_search(Cursor& cursor) {
  SearchData search;
  for (;;) {
    cursor.skip_spaces();
    // A SEARCH answer without numbers is valid and gives an empty result.
    if (cursor.at_line_end()) break;
    if (cursor.peek() == '(') {  // "(MODSEQ n)" of CONDSTORE
      if (auto ok = cursor.skip_value(); !ok) return std::unexpected(ok.error());
      continue;
    }
    // Taken before the word is read, so an error points at the start of the bad number and not
    // behind it.
    const std::size_t at = cursor.pos();
    const auto number = parse_number<std::uint32_t>(cursor.word("()"));
    if (!number) return std::unexpected(Fail{at, "search number expected"});
    search.numbers.push_back(*number);
  }
  if (auto ok = cursor.end_of_response(); !ok) return std::unexpected(ok.error());
  return search;
}

// "BODY[1.2.HEADER]<0>" split into its section and origin.
struct BodyName {
  // A view into the name passed to split_body_name, so that string must outlive this struct.
  std::string_view base;
  std::optional<SectionSpec> section;
  std::optional<std::uint32_t> origin;
  // Keeps a broken origin apart from an absent one, since the origin is empty in both cases.
  bool origin_malformed = false;
};

// "BODY[1.2.HEADER]<0>" gives the base BODY, the path 1, 2, the part Header and the origin 0.
// "BODY[]" gives an empty path and the part Whole, while a name without a bracket has no section
// at all.
BodyName split_body_name(std::string_view name) {
  BodyName out;
  const std::size_t open = name.find('[');
  out.base = name.substr(0, open);
  if (open == std::string_view::npos) return out;
  // Relies on the name coming from Cursor::atom, which refuses an opening bracket that is never
  // closed.
  const std::size_t close = name.find(']', open);
  std::string_view inside = name.substr(open + 1, close - open - 1);
  std::string_view after = name.substr(close + 1);
  SectionSpec section;
  // Takes one path number per pass, up to the next dot. A piece that starts with a digit but is no
  // 32-bit number turns the section into Other.
  while (!inside.empty() && inside.front() >= '0' && inside.front() <= '9') {
    const std::size_t dot = inside.find('.');
    const auto number = parse_number<std::uint32_t>(inside.substr(0, dot));
    if (!number) {
      section.part = SectionSpec::Part::Other;
      break;
    }
    section.path.push_back(*number);
    inside = dot == std::string_view::npos ? std::string_view{} : inside.substr(dot + 1);
  }
  if (section.part != SectionSpec::Part::Other) {
    // Nothing after the numbers means the whole part: "BODY[1]" has the path 1 and the part Whole.
    if (inside.empty()) {
      section.part = SectionSpec::Part::Whole;
    } else if (ascii_iequals(inside, "HEADER")) {
      section.part = SectionSpec::Part::Header;
    } else if (ascii_iequals(inside, "MIME")) {
      section.part = SectionSpec::Part::Mime;
    } else if (ascii_iequals(inside, "TEXT")) {
      section.part = SectionSpec::Part::Text;
    } else {
      section.part = SectionSpec::Part::Other;
    }
  }
  out.section = section;
  if (!after.empty()) {
    // The shortest valid origin has three bytes, as in "<0>".
    if (after.size() < 3 || after.front() != '<' || after.back() != '>') {
      out.origin_malformed = true;
    } else {
      out.origin = parse_number<std::uint32_t>(after.substr(1, after.size() - 2));
      out.origin_malformed = !out.origin;
    }
  }
  return out;
}

// Five system flags become booleans; other flags join the keywords in the order the server sent
// them.
void apply_flag(Flags& flags, std::string flag) {
  if (flag == "\\Seen") {
    flags.seen = true;
  } else if (flag == "\\Answered") {
    flags.answered = true;
  } else if (flag == "\\Flagged") {
    flags.flagged = true;
  } else if (flag == "\\Deleted") {
    flags.deleted = true;
  } else if (flag == "\\Draft") {
    flags.draft = true;
  } else if (flag == "\\Recent" || flag == "\\*") {
    // dropped
  } else {
    flags.keywords.push_back(std::move(flag));
  }
}

// Reads name and value pairs in whatever order the server sends them. A repeated number item
// overwrites the earlier one, while body sections are added one after another.
std::expected<Response, Fail> parse_fetch(Cursor& cursor, std::uint32_t sequence) {
  FetchData fetch;
  fetch.sequence = sequence;
  FetchedItem& item = fetch.item;
  if (auto ok = cursor.expect(' ', "blank expected"); !ok) return std::unexpected(ok.error());
  if (auto ok = cursor.expect('(', "fetch list expected"); !ok) return std::unexpected(ok.error());
  for (;;) {
    cursor.skip_spaces();
    if (cursor.accept(')')) break;
    auto name = cursor.atom();
    if (!name) return std::unexpected(name.error());
    if (auto ok = cursor.expect(' ', "blank after fetch item expected"); !ok) {
      return std::unexpected(ok.error());
    }
    // Servers may answer in any case; the comparisons below and in split_body_name's base check
    // expect upper case.
    const std::string item_name = to_ascii_upper(*name);
    const std::size_t at = cursor.pos();
    if (item_name == "UID" || item_name == "RFC822.SIZE") {
      const auto number = parse_number<std::uint32_t>(cursor.word("()"));
      if (!number) return std::unexpected(Fail{at, "number expected"});
      (item_name == "UID" ? item.uid : item.size) = *number;
      continue;
    }
    if (item_name == "MODSEQ") {
      if (auto ok = cursor.expect('(', "modseq list expected"); !ok) return std::unexpected(ok.error());
      // Read as 64 bits, unlike the UID and the size.
      const auto number = parse_number<std::uint64_t>(cursor.word("()"));
      if (!number) return std::unexpected(Fail{at, "number expected"});
      if (auto ok = cursor.expect(')', "modseq list end expected"); !ok) {
        return std::unexpected(ok.error());
      }
      item.modseq = *number;
      continue;
    }
    if (item_name == "INTERNALDATE") {
      auto text = cursor.nstring();
      if (!text) return std::unexpected(text.error());
      // A date that cannot be read leaves the item without one instead of failing the whole
      // response.
      if (*text) item.internal_date = parse_internal_date(**text);
      continue;
    }
    if (item_name == "FLAGS") {
      if (auto ok = cursor.expect('(', "flag list expected"); !ok) return std::unexpected(ok.error());
      // Set before the list is read, so "FLAGS ()" counts as an answer with no flags set and
      // differs from a response without FLAGS.
      item.flags_returned = true;
      for (;;) {
        cursor.skip_spaces();
        if (cursor.accept(')')) break;
        const std::string_view flag = cursor.word("()");
        if (flag.empty()) return std::unexpected(Fail{cursor.pos(), "flag expected"});
        apply_flag(item.flags, std::string(flag));
      }
      continue;
    }
    const BodyName body = split_body_name(item_name);
    const bool rfc822 = item_name == "RFC822" || item_name == "RFC822.HEADER" || item_name == "RFC822.TEXT";
    // A plain BODY without brackets describes structure and carries no section data, so it falls
    // through to skip_value below.
    if ((body.base == "BODY" && body.section) || rfc822) {
      if (body.origin_malformed) return std::unexpected(Fail{at, "partial origin malformed"});
      auto data = cursor.nstring();
      if (!data) return std::unexpected(data.error());
      if (!*data) continue;  // NIL body items carry nothing
      FetchedSection section;
      if (rfc822) {
        section.section.part = item_name == "RFC822"          ? SectionSpec::Part::Whole
                               : item_name == "RFC822.HEADER" ? SectionSpec::Part::Header
                                                              : SectionSpec::Part::Text;
      } else {
        // The section is present here: without an RFC822 name, this point is reached only when the
        // condition above found one.
        section.section = *body.section;
        section.origin = body.origin;
      }
      section.data = std::move(**data);
      item.sections.push_back(std::move(section));
      continue;
    }
    // Items not handled above, such as ENVELOPE or BODYSTRUCTURE, are stepped over as one value so
    // the next item name is found.
    if (auto ok = cursor.skip_value(); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = cursor.end_of_response(); !ok) return std::unexpected(ok.error());
  return fetch;
}

std::expected<Response, Fail> parse_untagged(Cursor& cursor) {
  const std::string_view first = cursor.word("");
  if (first.empty()) return std::unexpected(Fail{cursor.pos(), "response word expected"});
  // A leading number marks message data, as in "* 12 EXISTS"; the keyword then comes second.
  if (const auto number = parse_number<std::uint32_t>(first)) {
    if (auto ok = cursor.expect(' ', "blank expected"); !ok) return std::unexpected(ok.error());
    const std::string kind = to_ascii_upper(cursor.word("("));
    if (kind == "FETCH") return parse_fetch(cursor, *number);
    if (kind.empty()) return std::unexpected(Fail{cursor.pos(), "message data expected"});
    if (kind == "EXISTS") {
      if (auto ok = cursor.end_of_response(); !ok) return std::unexpected(ok.error());
      return ExistsData{*number};
    }
    // An EXPUNGE, for example, ends up here with its sequence number; the rest of its line is not
    // read.
    return OtherData{kind, {}, *number};
  }
  if (const auto status = status_kind(first)) {
    StatusResponse response;
    response.status = *status;
    if (auto ok = read_status_text(cursor, response); !ok) return std::unexpected(ok.error());
    return response;
  }
  const std::string kind = to_ascii_upper(first);
  // The rest of the line still begins with a blank, which split_blanks drops.
  if (kind == "CAPABILITY") return CapabilityData{split_blanks(cursor.rest_of_line())};
  if (kind == "LIST" || kind == "LSUB") return parse_list(cursor);
  if (kind == "SEARCH") return parse_search(cursor);
  cursor.accept(' ');
  return OtherData{kind, std::string(cursor.rest_of_line())};
}

std::expected<Response, Fail> parse(std::string_view raw) {
  Cursor cursor(raw);
  if (cursor.accept('+')) {
    cursor.accept(' ');
    return ContinuationRequest{std::string(cursor.rest_of_line())};
  }
  if (cursor.accept('*')) {
    if (auto ok = cursor.expect(' ', "blank after '*' expected"); !ok) return std::unexpected(ok.error());
    return parse_untagged(cursor);
  }
  // Neither '+' nor '*' came first, so this must be the tagged answer to a command: "A1 OK done"
  // gives the tag A1, the status Ok and the text "done".
  const std::string_view tag = cursor.word("(){\"");
  if (tag.empty()) return std::unexpected(Fail{cursor.pos(), "tag expected"});
  if (auto ok = cursor.expect(' ', "blank after tag expected"); !ok) return std::unexpected(ok.error());
  const std::size_t at = cursor.pos();
  const auto status = status_kind(cursor.word(""));
  // A tagged line must carry a status word; data keywords are accepted only after '*'.
  if (!status) return std::unexpected(Fail{at, "status expected"});
  StatusResponse response;
  response.tag = std::string(tag);
  response.status = *status;
  if (auto ok = read_status_text(cursor, response); !ok) return std::unexpected(ok.error());
  return response;
}

}  // namespace

// Expects a complete response with its literals included, as the cursor cannot wait for more
// bytes.
std::expected<Response, ParseError> parse_response(std::string_view raw) {
  auto parsed = parse(raw);
  if (!parsed) return std::unexpected(ParseError{parsed.error().offset, parsed.error().what});
  return std::move(*parsed);
}

// Capabilities arrive either as a CAPABILITY response or as a code inside a status, such as "OK
// [CAPABILITY IMAP4rev1]". No value means the response did not carry them, which differs from an
// empty list.
std::optional<std::vector<std::string>> capability_list_of(const Response& response) {
  if (const auto* data = std::get_if<CapabilityData>(&response)) return data->capabilities;
  const auto* status = std::get_if<StatusResponse>(&response);
  if (status == nullptr || !status->code || status->code->name != "CAPABILITY") return std::nullopt;
  return split_blanks(status->code->arguments);
}

std::optional<std::int64_t> parse_internal_date(std::string_view text) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day also space-padded or single-digit.
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const std::size_t dash = text.find('-');
  // The dash must follow one or two bytes of day, which are checked to be digits below.
  if (dash == std::string_view::npos || dash == 0 || dash > 2) return std::nullopt;
  const auto day = parse_number<int>(text.substr(0, dash));
  text.remove_prefix(dash + 1);
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Everything after the day has a fixed width: "Jan-2024 10:20:30 +0100" is 23 bytes. The fixed
  // indexes and substr calls below depend on this check.
  if (text.size() != 3 + 1 + 4 + 1 + 8 + 1 + 5) return std::nullopt;
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (ascii_iequals(text.substr(0, 3), kMonths[i])) month = static_cast<int>(i) + 1;
  }
  if (month == 0 || text[3] != '-' || text[8] != ' ' || text[11] != ':' || text[14] != ':' || text[17] != ' ') {
    return std::nullopt;
  }
  const auto year = parse_number<int>(text.substr(4, 4));
  const auto hour = parse_number<int>(text.substr(9, 2));
  const auto minute = parse_number<int>(text.substr(12, 2));
  const auto second = parse_number<int>(text.substr(15, 2));
  const char sign = text[18];
  const auto zone_hours = parse_number<int>(text.substr(19, 2));
  const auto zone_minutes = parse_number<int>(text.substr(21, 2));
  // The range checks further down dereference these values, so a missing one must return here.
  if (!day || !year || !hour || !minute || !second || !zone_hours || !zone_minutes) return std::nullopt;
  if (sign != '+' && sign != '-') return std::nullopt;
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // The table holds 29 for February, and other years are cut to 28 here. 2000 is a leap year, 1900
  // is not.
  const int month_days = (month == 2 && !leap) ? 28 : kDays[static_cast<std::size_t>(month - 1)];
  // Second 60 is let through for leap seconds and counts as second 0 of the next minute.
  if (*day < 1 || *day > month_days || *hour > 23 || *minute > 59 || *second > 60 || *zone_hours > 23 ||
      *zone_minutes > 59) {
    return std::nullopt;
  }
  // Days from the civil date (proleptic Gregorian).
  const std::int64_t y = *year - (month <= 2 ? 1 : 0);
  // Rounds down for negative years too: January of year 0 has y = -1, giving era -1 and year 399
  // within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Counts months from March (0) to February (11), which puts the leap day at the end of the
  // counted year. That is why January and February belong to the year before.
  const std::int64_t mp = (month + 9) % 12;
  // Days before the month plus the day: 1 April has mp 1, so 155 / 5 = 31, the length of March.
  const std::int64_t doy = (153 * mp + 2) / 5 + *day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years. For 1 January 1970 era is 4 and doe is 135080, so
  // 584388 + 135080 - 719468 = 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  const std::int64_t offset = (*zone_hours * 3600 + *zone_minutes * 60) * (sign == '+' ? 1 : -1);
  // The zone offset is subtracted to reach UTC: 01:00:00 +0100 on 1 January 1970 is 3600 - 3600 =
  // 0.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

}  // namespace larkspine::mail::imap
