/*
 * Cuts a raw message into header block, fields, Content-Type parameters and multipart parts, and
 * joins such pieces back into a message. split_envelope and split_multipart return views, so the
 * input must outlive their results, while parse_header_lines copies into owned fields. The
 * Content-Type helpers work on those parsed fields. merge_outer_headers runs the first two steps
 * on an inner entity and writes a new message around its body. Malformed input and exceeded limits
 * come back as two distinct kinds of error.
 */
#include <larkspine/mail/pgpmime/entity.hpp>

#include <algorithm>
#include <cstring>

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::pgpmime {
namespace {

std::unexpected<MailError> parse_failed(std::string_view text) {
  return std::unexpected(message_parse_failed_error(text));
}
std::unexpected<MailError> limit_exceeded(std::string_view text) {
  return std::unexpected(mime_limit_exceeded_error(text));
}

std::size_t find(Bytes haystack, std::string_view needle) {
  const std::string_view text = as_text(haystack);
  return text.find(needle);
}

std::string_view trim_blanks(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Cuts a Content-Type value at semicolons outside double quotes (a backslash inside quotes
// escapes the next byte).
std::vector<std::string_view> segments(std::string_view value) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\') {
      // Skips the escaped byte, so an escaped quote does not end the quoted string.
      ++i;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  // Pushed even for an empty value, so there is at least one segment and media_type_of may take
  // front(). A trailing semicolon yields an empty last segment.
  out.push_back(value.substr(std::min(start, value.size())));
  return out;
}

struct Line {
  std::size_t start;        // first byte of the line
  std::size_t content_end;  // end of its content (terminator and trailing CR excluded)
  std::size_t next;         // where the next line starts
};

// Lines at LF; one CR before the LF is dropped from a non-empty line. The bytes after the
// last LF form a last line as they are.
std::vector<Line> split_lines(Bytes bytes, bool strip_cr_in_last_line) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto lf = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end(), '\n');
    if (lf == bytes.end()) {
      std::size_t end = bytes.size();
      if (strip_cr_in_last_line && end > start && bytes[end - 1] == '\r') --end;
      lines.push_back(Line{start, end, bytes.size()});
      break;
    }
    const std::size_t at = static_cast<std::size_t>(lf - bytes.begin());
    std::size_t end = at;
    if (end > start && bytes[end - 1] == '\r') --end;
    lines.push_back(Line{start, end, at + 1});
    start = at + 1;
  }
  return lines;
}

bool only_blanks(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

// The earlier separator wins, so the body may contain the other kind. In "A: b\n\nx\r\n\r\ny" LF
// LF is at 4 and CR LF CR LF at 7: the header block is bytes 0 to 3 and the body starts at 6.
Result<SplitEntity> split_envelope(Bytes raw) {
  if (raw.size() > kMaxMessageBytes) return limit_exceeded("message exceeds the maximum size");
  const std::size_t crlf = find(raw, "\r\n\r\n");
  const std::size_t lflf = find(raw, "\n\n");
  std::size_t header_end = 0;
  std::size_t body_start = 0;
  if (crlf == std::string_view::npos && lflf == std::string_view::npos) {
    return parse_failed("message has no header/body separator");
  }
  if (lflf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lflf)) {
    header_end = crlf;
    body_start = crlf + 4;
  } else {
    header_end = lflf;
    body_start = lflf + 2;
  }
  if (header_end > kMaxHeaderBlockBytes) return limit_exceeded("header block exceeds the maximum size");
  return SplitEntity{raw.subspan(0, header_end), raw.subspan(body_start)};
}

Result<std::vector<HeaderLine>> parse_header_lines(Bytes header_block) {
  std::vector<HeaderLine> fields;
  for (const Line& line : split_lines(header_block, false)) {
    const Bytes content = header_block.subspan(line.start, line.content_end - line.start);
    if (content.empty()) continue;
    // The limit holds for one physical line; a folded field may be longer in total.
    if (content.size() > kMaxHeaderLineBytes) return limit_exceeded("header line exceeds the maximum length");
    const std::string_view text = as_text(content);
    if (text.front() == ' ' || text.front() == '\t') {
      if (fields.empty()) return parse_failed("header block starts with a continuation line");
      HeaderLine& last = fields.back();
      last.raw.push_back('\r');
      last.raw.push_back('\n');
      last.raw.insert(last.raw.end(), content.begin(), content.end());
      // A fold becomes one blank: "a" continued by "\t b" gives "a b", while raw keeps the fold
      // for writing the field out again.
      last.value += ' ';
      last.value += trim_blanks(to_valid_utf8(text));
      continue;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return parse_failed("header line has no colon");
    std::string name = to_ascii_lower(trim_blanks(to_valid_utf8(text.substr(0, colon))));
    if (name.empty()) return parse_failed("header line has an empty field name");
    // Checked before the push, so 1024 fields pass and the next one fails; continuation lines do
    // not count.
    if (fields.size() >= kMaxHeaderFields) return limit_exceeded("header count exceeds the maximum");
    fields.push_back(HeaderLine{std::move(name), std::vector<std::uint8_t>(content.begin(), content.end()),
                                std::string(trim_blanks(to_valid_utf8(text.substr(colon + 1))))});
  }
  return fields;
}

// The first Content-Type wins when the field is repeated.
std::optional<std::string> content_type_value(std::span<const HeaderLine> fields) {
  for (const HeaderLine& field : fields) {
    if (field.name == "content-type") return field.value;
  }
  return std::nullopt;
}

std::string media_type_of(std::string_view content_type) {
  return to_ascii_lower(trim_white_space(segments(content_type).front()));
}

std::optional<std::string> content_type_param(std::string_view content_type, std::string_view wanted) {
  const auto parts = segments(content_type);
  const std::string wanted_name = to_ascii_lower(wanted);
  // Starts at 1 because segment 0 is the media type. The first parameter with the wanted name
  // wins.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t eq = parts[i].find('=');
    if (eq == std::string_view::npos) continue;
    if (to_ascii_lower(trim_white_space(parts[i].substr(0, eq))) != wanted_name) continue;
    const std::string_view value = trim_white_space(parts[i].substr(eq + 1));
    // A value not enclosed in quotes, or a lone quote, is returned as it stands after trimming.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    std::string unquoted;
    const std::string_view inner = value.substr(1, value.size() - 2);
    // A backslash is dropped and the byte after it kept, so a\"b becomes a"b. A backslash with
    // nothing after it just disappears.
    for (std::size_t j = 0; j < inner.size(); ++j) {
      if (inner[j] == '\\' && j + 1 < inner.size())
        ++j;
      else if (inner[j] == '\\')
        continue;
      unquoted += inner[j];
    }
    return unquoted;
  }
  return std::nullopt;
}

// Needs both the media type and its matching protocol, compared in lower case. A multipart/signed
// message with a missing or different protocol counts as Plain, so open_message does not unwrap
// it.
PgpMimeKind detect_pgp_mime(std::span<const HeaderLine> fields) {
  const auto value = content_type_value(fields);
  if (!value) return PgpMimeKind::Plain;
  const std::string protocol = to_ascii_lower(trim_white_space(content_type_param(*value, "protocol").value_or("")));
  const std::string media = media_type_of(*value);
  if (media == "multipart/signed" && protocol == "application/pgp-signature") return PgpMimeKind::Signed;
  if (media == "multipart/encrypted" && protocol == "application/pgp-encrypted") return PgpMimeKind::Encrypted;
  return PgpMimeKind::Plain;
}

// A header that cannot be read is an error, not Plain, so callers can tell the two apart.
Result<PgpMimeKind> classify_pgp_mime(Bytes raw) {
  auto split = split_envelope(raw);
  if (!split) return std::unexpected(split.error());
  auto fields = parse_header_lines(split->header_block);
  if (!fields) return std::unexpected(fields.error());
  return detect_pgp_mime(*fields);
}

Result<std::string> multipart_boundary(std::span<const HeaderLine> fields) {
  const auto value = content_type_value(fields);
  if (!value) return parse_failed("multipart message has no Content-Type");
  auto boundary = content_type_param(*value, "boundary");
  if (!boundary) return parse_failed("multipart Content-Type has no boundary parameter");
  // The case is kept, since split_multipart compares the boundary byte by byte.
  return std::move(*boundary);
}

// Walks the body line by line with part_start as its state: empty means still before the first
// delimiter, set means inside a part. Text before the first delimiter and after the close
// delimiter is dropped. Without a close delimiter the last part runs to the end of the body.
Result<std::vector<Bytes>> split_multipart(Bytes body, std::string_view boundary) {
  if (boundary.empty() || boundary.size() > kMaxBoundaryBytes) {
    return parse_failed("multipart boundary has an illegal length");
  }
  const std::string delimiter = "--" + std::string(boundary);
  std::vector<Bytes> parts;
  std::optional<std::size_t> part_start;
  // Ends a part where its delimiter line starts, minus the line break before it.
  const auto close_part = [&](std::size_t delimiter_start) -> Result<void> {
    if (parts.size() >= kMaxMultipartParts) return limit_exceeded("multipart envelope has too many parts");
    // The line break before a delimiter belongs to the delimiter. In "--b\r\nA\r\n--b--" the part
    // starts at 5 and the delimiter at 8, so end becomes 6 and the part is just "A".
    // parse_multipart_signed relies on this cut for the bytes it verifies.
    std::size_t end = delimiter_start;
    if (end >= 2 && body[end - 2] == '\r' && body[end - 1] == '\n') {
      end -= 2;
    } else if (end >= 1 && body[end - 1] == '\n') {
      end -= 1;
    }
    // Two delimiter lines in a row end up here: in "--b\r\n--b" both the part and the next
    // delimiter start at 5, and end falls back to 3. Without this test the subtraction below would
    // wrap around.
    if (end < *part_start) return parse_failed("multipart part boundary is invalid");
    parts.push_back(body.subspan(*part_start, end - *part_start));
    return {};
  };
  // Lines are found one at a time: a 64 MiB body holds about a million of them.
  std::size_t start = 0;
  while (start < body.size()) {
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(body.data() + start, '\n', body.size() - start));
    const std::size_t next = lf == nullptr ? body.size() : static_cast<std::size_t>(lf - body.data()) + 1;
    std::size_t content_end = lf == nullptr ? body.size() : next - 1;
    // Only a line ended by LF loses its CR; the unterminated last line keeps it.
    if (lf != nullptr && content_end > start && body[content_end - 1] == '\r') --content_end;
    const Line line{start, content_end, next};
    start = next;
    const std::string_view content = as_text(body.subspan(line.start, line.content_end - line.start));
    if (!content.starts_with(delimiter)) continue;
    std::string_view rest = content.substr(delimiter.size());
    const bool close = rest.starts_with("--");
    if (close) rest.remove_prefix(2);
    // A line that only begins like the delimiter is content: with boundary "a", "--ab" leaves "b"
    // and is passed over. Trailing blanks are allowed.
    if (!only_blanks(rest)) continue;
    if (part_start) {
      if (auto closed = close_part(line.start); !closed) return std::unexpected(closed.error());
    }
    // A close delimiter ends the body, even as the first delimiter line.
    if (close) return parts;
    part_start = line.next;
  }
  if (!part_start) return parse_failed("multipart body contains no parts");
  if (parts.size() >= kMaxMultipartParts) return limit_exceeded("multipart envelope has too many parts");
  // When the delimiter line was the last one in the body, this adds an empty part.
  parts.push_back(body.subspan(std::min(*part_start, body.size())));
  return parts;
}

namespace {
// Appends `bytes` to `out` with every line break (CR LF, bare CR, bare LF) as CR LF.
template <class Out>
void append_canonical(Out& out, Bytes bytes) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* const end = at + bytes.size();
  while (at < end) {
    // Copy the run up to the next line break in one go; memchr finds LF fast, and a CR can
    // only matter before it.
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const std::uint8_t* stop = lf == nullptr ? end : lf;
    const auto* cr = static_cast<const std::uint8_t*>(std::memchr(at, '\r', static_cast<std::size_t>(stop - at)));
    const std::uint8_t* brk = cr != nullptr ? cr : stop;
    out.insert(out.end(), at, brk);
    if (brk == end) break;
    out.push_back('\r');
    out.push_back('\n');
    // A CR LF pair is consumed as one break, or its LF would produce a second one. "a\r\rb" has
    // two bare CRs and becomes "a\r\n\r\nb". The bounds test lets a CR be the very last byte; it
    // also becomes CR LF.
    at = brk + ((*brk == '\r' && brk + 1 < end && brk[1] == '\n') ? 2 : 1);
  }
}
}  // namespace

std::vector<std::uint8_t> canonicalize_line_endings(Bytes bytes) {
  std::vector<std::uint8_t> out;
  // Only bare breaks make the output longer, by one byte each. For 1600 input bytes this reserves
  // 1700, room for 100 of them; more only cost a reallocation.
  out.reserve(bytes.size() + bytes.size() / 16);
  append_canonical(out, bytes);
  return out;
}

void append_with_canonical_line_endings(std::string& out, Bytes bytes) { append_canonical(out, bytes); }

namespace {
// Names are already in lower case from parse_header_lines, so a plain comparison is enough.
bool is_mime_field(const HeaderLine& field) {
  return field.name == "mime-version" || field.name.starts_with("content-");
}
// The stored raw lines lack the final terminator, so it is added here; spelling and folding stay
// as received.
void append_field(std::vector<std::uint8_t>& out, const HeaderLine& field) {
  out.insert(out.end(), field.raw.begin(), field.raw.end());
  out.push_back('\r');
  out.push_back('\n');
}
}  // namespace

std::vector<std::uint8_t> collect_mime_header_lines(std::span<const HeaderLine> fields) {
  std::vector<std::uint8_t> out;
  for (const HeaderLine& field : fields) {
    if (is_mime_field(field)) append_field(out, field);
  }
  return out;
}

// Takes the MIME fields and the body from the inner entity and all other fields from outside, so
// an inner Subject is dropped. The outer Content-Type must go as well: it would still announce
// multipart/encrypted over a body that is already unwrapped.
Result<std::vector<std::uint8_t>> merge_outer_headers(std::span<const HeaderLine> outer, Bytes entity) {
  auto split = split_envelope(entity);
  if (!split) return std::unexpected(split.error());
  auto inner = parse_header_lines(split->header_block);
  if (!inner) return std::unexpected(inner.error());
  std::vector<std::uint8_t> out;
  out.reserve(entity.size() + 1024);
  for (const HeaderLine& field : outer) {
    if (!is_mime_field(field)) append_field(out, field);
  }
  const auto mime = collect_mime_header_lines(*inner);
  out.insert(out.end(), mime.begin(), mime.end());
  out.push_back('\r');
  out.push_back('\n');
  out.insert(out.end(), split->body.begin(), split->body.end());
  return out;
}

}  // namespace larkspine::mail::pgpmime
