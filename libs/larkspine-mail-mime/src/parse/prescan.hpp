// Line pre-scan of a raw message: size, header and part-count limits enforced
// before the MIME library sees a byte.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail::mime::parse {

// Delimiter-like lines ("--" at the start) and field-like lines outside the top
// block, counted once a multipart or message type has been declared: only then
// may the library turn them into parts and header fields. Beyond these the
// message cannot pass the walk's limits, so it is refused before the library
// spends memory on it.
inline constexpr std::size_t kMaxDelimiterLines = 65'536;
inline constexpr std::size_t kMaxFieldLines = 512 * 1024;

// Follows the MIME structure line by line to tell the lines of real header
// blocks (the message's own, a part's after a delimiter line of a declared
// multipart, an encapsulated message's) from body text that only looks like
// header fields. Holds views into the scanned text; allocates nothing.
class HeaderBlocks {
 public:
  enum class Role { Header, Body, Delimiter };

  // Takes the next line (without its line end) and says what it is. Once more
  // multiparts are open than it can follow, every line that is not empty
  // counts as a header line, as it would without the tracking.
  [[nodiscard]] Role take(std::string_view line);

  // Whether a block declared structure that this scan does not follow but the
  // library reads (a boundary in RFC 2231 form or named twice, a message/news
  // message): from there on header lines cannot be told from body text.
  [[nodiscard]] bool structure_unread() const { return structure_unread_; }

 private:
  void take_content_type_text(std::string_view text);
  void end_block();

  static constexpr std::size_t kMaxBoundaries = 32;
  std::array<std::string_view, kMaxBoundaries> boundaries_{};
  std::size_t open_ = 0;
  bool lost_track_ = false;
  bool in_header_ = true;
  bool in_content_type_ = false;  // the last field line was a Content-Type
  bool multipart_ = false;
  bool message_ = false;
  bool encoded_ = false;
  bool in_encoding_ = false;         // the last field line was a Content-Transfer-Encoding
  bool boundary_named_ = false;      // the Content-Type mentions a boundary parameter
  bool boundary_ambiguous_ = false;  // it mentions one more than once
  bool news_ = false;                // the Content-Type names message/news
  bool structure_unread_ = false;
  std::string_view boundary_;
};

struct Prescan {
  std::optional<std::string_view> refusal;  // the limit's diagnostic
  std::size_t header_nul_bytes = 0;         // NUL bytes inside real header blocks
};

[[nodiscard]] Prescan prescan_message(std::string_view raw);

// The message with every NUL inside a real header block written as U+0080, a
// control character: the library reads header values as C strings, and a NUL
// would end a value there. The address check refuses the control and shown
// texts turn it into a blank.
[[nodiscard]] std::string with_header_nuls_replaced(std::string_view raw);

// A message whose lines end in bare CRs only, with each CR written as LF.
[[nodiscard]] std::optional<std::string> cr_lines_as_lf(std::string_view raw);

}  // namespace larkspine::mail::mime::parse
