#pragma once

// A small strict reader of the MIME structure PGP/MIME needs: header block and body,
// header fields, Content-Type parameters, multipart splitting and canonical line endings.
// Every function works on bytes, keeps no state and is safe on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/limits.hpp>

namespace larkspine::mail::pgpmime {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxHeaderBlockBytes = 1048576;
inline constexpr std::size_t kMaxHeaderLineBytes = 16384;
inline constexpr std::size_t kMaxHeaderFields = 1024;
inline constexpr std::size_t kMaxBoundaryBytes = 70;
inline constexpr std::size_t kMaxMultipartParts = 16;

// Both fields are views into the input.
struct SplitEntity {
  Bytes header_block;
  Bytes body;
};

struct HeaderLine {
  std::string name;               // trimmed, ASCII-lower-cased
  std::vector<std::uint8_t> raw;  // physical lines joined by CR LF, no final terminator
  std::string value;              // unfolded, trimmed
};

enum class PgpMimeKind : std::uint8_t { Encrypted = 0, Signed = 1, Plain = 2 };

[[nodiscard]] Result<SplitEntity> split_envelope(Bytes raw);
[[nodiscard]] Result<std::vector<HeaderLine>> parse_header_lines(Bytes header_block);
[[nodiscard]] std::optional<std::string> content_type_value(std::span<const HeaderLine> fields);
[[nodiscard]] std::string media_type_of(std::string_view content_type);
[[nodiscard]] std::optional<std::string> content_type_param(std::string_view content_type, std::string_view wanted);
[[nodiscard]] PgpMimeKind detect_pgp_mime(std::span<const HeaderLine> fields);
[[nodiscard]] Result<PgpMimeKind> classify_pgp_mime(Bytes raw);
[[nodiscard]] Result<std::string> multipart_boundary(std::span<const HeaderLine> fields);
[[nodiscard]] Result<std::vector<Bytes>> split_multipart(Bytes body, std::string_view boundary);
[[nodiscard]] std::vector<std::uint8_t> canonicalize_line_endings(Bytes bytes);
// The same, appended to `out` without a copy of its own.
void append_with_canonical_line_endings(std::string& out, Bytes bytes);
[[nodiscard]] std::vector<std::uint8_t> collect_mime_header_lines(std::span<const HeaderLine> fields);
[[nodiscard]] Result<std::vector<std::uint8_t>> merge_outer_headers(std::span<const HeaderLine> outer, Bytes entity);

inline Bytes as_bytes(std::string_view text) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
inline std::string_view as_text(Bytes bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace larkspine::mail::pgpmime
