// Line pre-scan of a raw message: size, header and encapsulation limits enforced
// before the MIME library sees a byte.
#pragma once

#include <optional>
#include <string_view>

namespace larkspine::mail::mime::parse {

// Delimiter-like lines ("--" at the start) and field-like lines outside the top
// block, counted once a multipart or message type has been declared: only then
// may the library turn them into parts and header fields. Beyond these the
// message cannot pass the walk's limits, so it is refused before the library
// spends memory on it.
inline constexpr std::size_t kMaxDelimiterLines = 65'536;
inline constexpr std::size_t kMaxFieldLines = 512 * 1024;

// The limit's diagnostic, or nothing when the message may be parsed.
[[nodiscard]] std::optional<std::string_view> prescan_message(std::string_view raw);

}  // namespace larkspine::mail::mime::parse
