#include "parse/prescan.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "larkspine/mail/mime/parse.hpp"
#include "text/unicode.hpp"

namespace larkspine::mail::mime::parse {
namespace {

enum class Continued { None, ContentType };

bool names_encoding(std::string_view s) {
  return text::icontains(s, "base64") || text::icontains(s, "quoted-printable");
}
bool names_message(std::string_view s) {
  return text::icontains(s, "message/rfc822") || text::icontains(s, "message/global");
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

// The boundary parameter of a Content-Type text, quoted or not; empty when absent.
std::string_view boundary_parameter(std::string_view text) {
  for (std::size_t at = text::ifind(text, "boundary"); at != std::string_view::npos;
       at = text::ifind(text, "boundary", at + 1)) {
    std::size_t i = at + 8;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '"') {
      const std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return {};
      return text.substr(i + 1, close - i - 1);
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != ';' && text[end] != ' ' && text[end] != '\t') ++end;
    return text.substr(i, end - i);
  }
  return {};
}

}  // namespace

HeaderBlocks::Role HeaderBlocks::take(std::string_view line) {
  if (lost_track_) return line.empty() ? Role::Body : Role::Header;
  // A delimiter of an open multipart ends whatever stands above it; the
  // library matches the start of the line, so this does too.
  if (open_ > 0 && line.size() >= 2 && line[0] == '-' && line[1] == '-') {
    const std::string_view rest = line.substr(2);
    for (std::size_t i = open_; i-- > 0;) {
      if (!rest.starts_with(boundaries_[i])) continue;
      const bool close = rest.substr(boundaries_[i].size()).starts_with("--");
      open_ = close ? i : i + 1;
      in_header_ = !close;
      in_content_type_ = in_encoding_ = multipart_ = message_ = encoded_ = boundary_named_ = boundary_ambiguous_ =
          news_ = false;
      boundary_ = {};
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
    multipart_ = message_ = boundary_named_ = boundary_ambiguous_ = news_ = false;
    boundary_ = {};
    take_content_type_text(value);
  }
  if (in_encoding_) encoded_ = names_encoding(value);
  return Role::Header;
}

void HeaderBlocks::take_content_type_text(std::string_view text) {
  if (text::icontains(text, "multipart/")) multipart_ = true;
  if (names_message(text)) message_ = true;
  // "boundary" twice (a second parameter, or inside another's value) may name
  // another boundary than the one read here.
  for (std::size_t at = text::ifind(text, "boundary"); at != std::string_view::npos;
       at = text::ifind(text, "boundary", at + 1)) {
    if (boundary_named_) boundary_ambiguous_ = true;
    boundary_named_ = true;
  }
  if (text::icontains(text, "message/news")) news_ = true;
  if (boundary_.empty()) boundary_ = boundary_parameter(text);
}

void HeaderBlocks::end_block() {
  if ((multipart_ && (boundary_ambiguous_ || (boundary_.empty() && boundary_named_))) || news_) {
    structure_unread_ = true;
  }
  if (multipart_ && !boundary_.empty()) {
    if (open_ == kMaxBoundaries) {
      lost_track_ = true;
    } else {
      boundaries_[open_++] = boundary_;
    }
    in_header_ = false;
  } else {
    // An encapsulated message's own header follows its part's header.
    in_header_ = message_ && !encoded_;
  }
  in_content_type_ = in_encoding_ = multipart_ = message_ = encoded_ = boundary_named_ = boundary_ambiguous_ = news_ =
      false;
  boundary_ = {};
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
