#include "parse/prescan.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "larkspine/mail/mime/parse.hpp"
#include "parse/gmime_support.hpp"
#include "text/unicode.hpp"

namespace larkspine::mail::mime::parse {
namespace {

enum class Continued { None, ContentType };

bool names_encoding(std::string_view s) {
  return text::icontains(s, "base64") || text::icontains(s, "quoted-printable");
}
bool names_message(std::string_view s) {
  return text::icontains(s, "message/rfc822") || text::icontains(s, "message/global") ||
         text::icontains(s, "message/news");
}
// Only a multipart or message type lets the library make parts or header fields of later lines.
bool names_container(std::string_view s) { return text::icontains(s, "multipart") || text::icontains(s, "message"); }

// One line of the raw text: the line without its end, and where the next starts.
struct Line {
  std::string_view text;
  std::size_t next;
};

// Lines split at LF; one CR before the LF (or at the very end) is dropped.
Line line_at(std::string_view raw, std::size_t start) {
  const std::size_t lf = raw.find('\n', start);
  std::size_t end = lf == std::string_view::npos ? raw.size() : lf;
  const std::size_t next = lf == std::string_view::npos ? raw.size() : lf + 1;
  if (end > start && raw[end - 1] == '\r') --end;
  return {raw.substr(start, end - start), next};
}

// What may follow a delimiter's boundary (or a close delimiter's "--") for the
// library to take the line as one.
bool only_delimiter_blanks(std::string_view rest) { return rest.find_first_not_of(" \t\r") == std::string_view::npos; }

// The longest Content-Type value handed to the library's parser: the bound of
// the message's own header block.
constexpr std::size_t kMaxContentTypeBytes = MAX_HEADER_BYTES;

// The structure a Content-Type value declares. The library's parser reads the
// boundary (a quoted value, an RFC 2231 one in sections, an encoded word, the
// first of several). A type is taken as the scan's own loose reading or the
// parser's, whichever declares more: either way no line the library reads as
// a header line is taken for body text.
struct Declared {
  bool multipart = false;
  bool message = false;
  std::optional<std::string> boundary;  // empty when the parameter is, which the library splits by too
};

Declared declared_structure(const std::string& value) {
  Declared declared;
  declared.multipart = text::icontains(value, "multipart/");
  declared.message = names_message(value);
  gmime::Ref<GMimeContentType> type(g_mime_content_type_parse(gmime::parser_options(), value.c_str()));
  if (!type) return declared;
  if (g_mime_content_type_is_type(type.get(), "multipart", "*")) declared.multipart = true;
  if (g_mime_content_type_is_type(type.get(), "message", "rfc822") ||
      g_mime_content_type_is_type(type.get(), "message", "news") ||
      g_mime_content_type_is_type(type.get(), "message", "global")) {
    declared.message = true;
  }
  if (const char* boundary = g_mime_content_type_get_parameter(type.get(), "boundary")) declared.boundary = boundary;
  return declared;
}

}  // namespace

HeaderBlocks::Role HeaderBlocks::take(std::string_view line) {
  if (lost_track_) return line.empty() ? Role::Body : Role::Header;
  // A delimiter of an open multipart ends whatever stands above it.
  if (open_ > 0 && line.size() >= 2 && line[0] == '-' && line[1] == '-') {
    const std::string_view rest = line.substr(2);
    for (std::size_t i = open_; i-- > 0;) {
      if (!rest.starts_with(boundaries_[i])) continue;
      const std::string_view after = rest.substr(boundaries_[i].size());
      const bool close = after.starts_with("--") && only_delimiter_blanks(after.substr(2));
      if (!close && !only_delimiter_blanks(after)) continue;
      open_ = close ? i : i + 1;
      in_header_ = !close;
      reset_block();
      return Role::Delimiter;
    }
  }
  if (line.empty()) {
    if (in_header_) end_block();
    return Role::Body;
  }
  if (!in_header_) return Role::Body;
  if (line[0] == ' ' || line[0] == '\t') {
    if (in_content_type_) take_content_type_text(line);
    if (in_encoding_ && names_encoding(line)) encoded_ = true;
    return Role::Header;
  }
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  in_content_type_ = ascii_iequals(name, "content-type");
  in_encoding_ = ascii_iequals(name, "content-transfer-encoding");
  if (in_content_type_) {  // the last field of a name counts
    content_type_.clear();
    take_content_type_text(value);
  }
  if (in_encoding_) encoded_ = names_encoding(value);
  return Role::Header;
}

void HeaderBlocks::take_content_type_text(std::string_view text) {
  if (content_type_.size() > kMaxContentTypeBytes) return;
  if (!content_type_.empty()) content_type_.push_back('\n');
  // A NUL reaches the library as U+0080, as every NUL of a header line does.
  for (const char c : text) {
    if (c == '\0') {
      content_type_ += "\xC2\x80";
    } else {
      content_type_.push_back(c);
    }
  }
}

void HeaderBlocks::reset_block() {
  in_content_type_ = in_encoding_ = encoded_ = false;
  content_type_.clear();
}

void HeaderBlocks::end_block() {
  Declared declared;
  if (content_type_.size() > kMaxContentTypeBytes) {
    // Too long to read: its boundary stays unknown.
    structure_unread_ = true;
    declared.message = names_message(content_type_);
  } else if (!content_type_.empty()) {
    declared = declared_structure(content_type_);
  }
  if (declared.multipart && declared.boundary) {
    if (open_ == kMaxBoundaries) {
      lost_track_ = true;
    } else {
      boundaries_[open_++] = *declared.boundary;
    }
    in_header_ = false;
  } else {
    // An encapsulated message's own header follows its part's header.
    in_header_ = declared.message && !encoded_;
  }
  reset_block();
}

Prescan prescan_message(std::string_view raw) {
  Prescan result;
  auto refuse = [&result](std::string_view diagnostic) {
    result.refusal = diagnostic;
    return result;
  };
  HeaderBlocks blocks;
  bool in_top = true;
  std::uint64_t header_bytes = 0;
  std::size_t header_count = 0;
  std::size_t content_type_count = 0;
  std::size_t delimiter_lines = 0;
  std::size_t field_lines = 0;
  bool container_seen = false;
  Continued continued = Continued::None;

  for (std::size_t start = 0; start < raw.size();) {
    const Line next_line = line_at(raw, start);
    const std::string_view line = next_line.text;
    start = next_line.next;
    const HeaderBlocks::Role role = blocks.take(line);

    if (line.empty() || role == HeaderBlocks::Role::Delimiter) {
      continued = Continued::None;
      if (line.empty()) {
        in_top = false;
        continue;
      }
    }
    const bool real_header = role == HeaderBlocks::Role::Header;
    if (real_header) {
      for (const char* nul = static_cast<const char*>(std::memchr(line.data(), '\0', line.size())); nul != nullptr;
           nul = static_cast<const char*>(std::memchr(nul + 1, '\0', line.size() - (nul + 1 - line.data())))) {
        ++result.header_nul_bytes;
      }
    }
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    bool looks_like_field = false;
    std::size_t colon = std::string_view::npos;
    if (!continuation && line[0] != ':') {
      colon = line.find(':');
      if (colon != std::string_view::npos && colon >= 1) {
        looks_like_field = true;
        for (std::size_t i = 0; i < colon; ++i) {
          const auto c = static_cast<unsigned char>(line[i]);
          if (c < 0x21 || c > 0x7E) {
            looks_like_field = false;
            break;
          }
        }
      }
    }

    if (in_top) {
      const std::uint64_t add = static_cast<std::uint64_t>(line.size()) + 2;
      header_bytes = header_bytes > std::numeric_limits<std::uint64_t>::max() - add
                         ? std::numeric_limits<std::uint64_t>::max()
                         : header_bytes + add;
      if (header_bytes > MAX_HEADER_BYTES) return refuse("header block exceeds MAX_HEADER_BYTES");
      if (!continuation && ++header_count > MAX_HEADER_COUNT) return refuse("header count exceeds MAX_HEADER_COUNT");
    } else {
      if (container_seen && line.size() >= 2 && line[0] == '-' && line[1] == '-' &&
          ++delimiter_lines > kMaxDelimiterLines) {
        return refuse("part count exceeds MAX_MIME_PARTS");
      }
      if (!looks_like_field && !continuation) {
        continued = Continued::None;
        continue;
      }
    }

    // Only lines of real header blocks are held to the line limit: body text
    // that merely starts with a blank or "name:" is no header line. Where the
    // parts cannot be followed, every such line may be one.
    if ((real_header || blocks.structure_unread()) && line.size() > MAX_HEADER_LINE_BYTES) {
      return refuse("header line exceeds MAX_HEADER_LINE_BYTES");
    }
    if (looks_like_field && container_seen && !in_top && ++field_lines > kMaxFieldLines) {
      return refuse("part header count exceeds MAX_HEADER_COUNT");
    }

    // Content-Type fields count wherever they stand. An encapsulated message
    // sent with Base64 or quoted-printable is left to the library, which
    // keeps it as one encoded part: it is listed as an attachment.
    if (continuation) {
      if (continued == Continued::ContentType && names_container(line)) container_seen = true;
    } else if (looks_like_field) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 1);
      if (ascii_iequals(name, "content-type")) {
        if (++content_type_count > MAX_MIME_PARTS) return refuse("content-type field count exceeds MAX_MIME_PARTS");
        continued = Continued::ContentType;
        if (names_container(value)) container_seen = true;
      } else {
        continued = Continued::None;
      }
    } else {
      continued = Continued::None;
    }
  }
  return result;
}

std::string with_header_nuls_replaced(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 64);
  HeaderBlocks blocks;
  for (std::size_t start = 0; start < raw.size();) {
    const Line line = line_at(raw, start);
    const bool header = blocks.take(line.text) == HeaderBlocks::Role::Header;
    for (std::size_t i = start; i < line.next; ++i) {
      if (header && raw[i] == '\0') {
        out += "\xC2\x80";
      } else {
        out.push_back(raw[i]);
      }
    }
    start = line.next;
  }
  return out;
}

std::optional<std::string> cr_lines_as_lf(std::string_view raw) {
  if (raw.find('\n') != std::string_view::npos || raw.find('\r') == std::string_view::npos) return std::nullopt;
  std::string out(raw);
  for (char& c : out) {
    if (c == '\r') c = '\n';
  }
  return out;
}

}  // namespace larkspine::mail::mime::parse
