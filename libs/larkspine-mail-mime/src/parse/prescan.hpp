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
// header fields. Each Content-Type field is read by the library's own parser,
// so the boundary is the one the library splits by; a delimiter is a line that
// the library takes as one: "--" and the boundary, or for the close the
// boundary and "--", followed by blanks only.
class HeaderBlocks {
 public:
  enum class Role { Header, Body, Delimiter };

  // Takes the next line (without its line end) and says what it is. Once more
  // multiparts are open than it can follow, every line that is not empty
  // counts as a header line, as it would without the tracking.
  [[nodiscard]] Role take(std::string_view line);

  // Whether a block declared structure that this scan did not read (a
  // Content-Type field too long to hand to the parser): from there on header
  // lines cannot be told from body text.
  [[nodiscard]] bool structure_unread() const { return structure_unread_; }

 private:
  void take_content_type_text(std::string_view text);
  void end_block();
  void reset_block();

  static constexpr std::size_t kMaxBoundaries = 32;
  std::array<std::string, kMaxBoundaries> boundaries_{};
  std::size_t open_ = 0;
  bool lost_track_ = false;
  bool in_header_ = true;
  bool in_content_type_ = false;  // the last field line was a Content-Type
  bool encoded_ = false;
  bool in_encoding_ = false;  // the last field line was a Content-Transfer-Encoding
  bool structure_unread_ = false;
  std::string content_type_;  // the block's last Content-Type value, its lines joined by LF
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
