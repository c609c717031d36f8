#include "parse/prescan.hpp"

#include <cstdint>
#include <limits>

#include "larkspine/mail/mime/parse.hpp"
#include "text/unicode.hpp"

namespace larkspine::mail::mime::parse {
namespace {

enum class Continued { None, ContentType, ContentTransferEncoding };

bool names_encoding(std::string_view s) { return text::icontains(s, "base64") || text::icontains(s, "quoted-printable"); }
bool names_message(std::string_view s) { return text::icontains(s, "message/rfc822") || text::icontains(s, "message/global"); }
// Only a multipart or message type lets the library make parts or header fields of later lines.
bool names_container(std::string_view s) { return text::icontains(s, "multipart") || text::icontains(s, "message"); }

}  // namespace

std::optional<std::string_view> prescan_message(std::string_view raw) {
  bool in_top = true;
  std::uint64_t header_bytes = 0;
  std::size_t header_count = 0;
  std::size_t content_type_count = 0;
  std::size_t delimiter_lines = 0;
  std::size_t field_lines = 0;
  bool encapsulated = false;
  bool encoded = false;
  bool container_seen = false;
  Continued continued = Continued::None;

  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t lf = raw.find('\n', start);
    const bool last = lf == std::string_view::npos;
    std::size_t end = last ? raw.size() : lf;
    const std::size_t next = last ? raw.size() : lf + 1;
    if (end > start && raw[end - 1] == '\r') --end;
    const std::string_view line = raw.substr(start, end - start);
    start = next;

    if (line.empty()) {
      in_top = false;
      encapsulated = false;
      encoded = false;
      continued = Continued::None;
      continue;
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
      if (header_bytes > MAX_HEADER_BYTES) return "header block exceeds MAX_HEADER_BYTES";
      if (!continuation && ++header_count > MAX_HEADER_COUNT) return "header count exceeds MAX_HEADER_COUNT";
    } else {
      if (container_seen && line.size() >= 2 && line[0] == '-' && line[1] == '-' &&
          ++delimiter_lines > kMaxDelimiterLines) {
        return "part count exceeds MAX_MIME_PARTS";
      }
      if (!looks_like_field && !continuation) {
        continued = Continued::None;
        continue;
      }
    }

    if (line.size() > MAX_HEADER_LINE_BYTES) return "header line exceeds MAX_HEADER_LINE_BYTES";
    if (looks_like_field && container_seen && !in_top && ++field_lines > kMaxFieldLines) {
      return "part header count exceeds MAX_HEADER_COUNT";
    }

    if (continuation) {
      if (continued == Continued::ContentTransferEncoding && names_encoding(line)) encoded = true;
      if (continued == Continued::ContentType && names_message(line)) encapsulated = true;
      if (continued == Continued::ContentType && names_container(line)) container_seen = true;
    } else if (looks_like_field) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 1);
      if (ascii_iequals(name, "content-transfer-encoding")) {
        continued = Continued::ContentTransferEncoding;
        if (names_encoding(value)) encoded = true;
      } else if (ascii_iequals(name, "content-type")) {
        if (++content_type_count > MAX_MIME_PARTS) return "content-type field count exceeds MAX_MIME_PARTS";
        continued = Continued::ContentType;
        if (names_message(value)) encapsulated = true;
        if (names_container(value)) container_seen = true;
      } else {
        continued = Continued::None;
      }
    } else {
      continued = Continued::None;
    }
    if (encapsulated && encoded) return "encapsulated message with non-identity transfer encoding refused";
  }
  return std::nullopt;
}

}  // namespace larkspine::mail::mime::parse
