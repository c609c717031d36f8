// Every value placed into an IMAP command passes one of these first. A
// refusal is a PolicyViolation naming the broken rule; nothing is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/flags.hpp"

namespace larkspine::mail::imap {

inline constexpr std::size_t kMaxMailboxNameBytes = 1024;
inline constexpr std::size_t kMaxSearchTextBytes = 1024;
inline constexpr std::size_t kMaxKeywordBytes = 64;

[[nodiscard]] Result<std::string> validate_uid(std::uint32_t uid);
// "first:last" or "first:*".
[[nodiscard]] Result<std::string> validate_uid_range(std::uint32_t first, std::optional<std::uint32_t> last);
// Decimal UIDs joined by commas, in the caller's order.
[[nodiscard]] Result<std::string> validate_uid_list(std::span<const std::uint32_t> uids);

// The name as it goes on the wire (unquoted), always unchanged: names are
// the server's own spelling, as LIST gives them (modified UTF-7 on servers
// without UTF8=ACCEPT), and are never converted in either direction, so a
// listed name sent back names the same mailbox. A non-ASCII name is refused
// unless the server advertised UTF8=ACCEPT.
[[nodiscard]] Result<std::string> validate_mailbox_name(std::string_view name, bool utf8_accept);
[[nodiscard]] bool is_ascii(std::string_view text);

[[nodiscard]] std::string imap_quoted_string(std::string_view text);
// The trimmed text as a quoted string.
[[nodiscard]] Result<std::string> validate_search_text(std::string_view text);
// "UID SEARCH [CHARSET UTF-8 ]TEXT <quoted>": the charset is named for non-ASCII text.
[[nodiscard]] Result<std::string> search_command(std::string_view text);

// The flag list without its parentheses.
[[nodiscard]] Result<std::string> flags_to_imap(const Flags& flags);

}  // namespace larkspine::mail::imap
