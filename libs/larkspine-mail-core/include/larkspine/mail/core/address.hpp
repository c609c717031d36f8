// The mailbox address record, its display text, and the shared address check.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail {

// Longest address text that is checked at all (RFC 5321 allows no longer path).
inline constexpr std::size_t kMaxAddressBytes = 320;

struct MailboxAddress {
  std::optional<std::string> display_name;  // as passed, untrimmed
  std::string local_part;
  std::string domain;
  std::string canonical_display;  // fixed by new_mailbox_address

  bool operator==(const MailboxAddress&) const = default;
};

// Stores the parts unchanged (no validation) and derives the display text:
// "name <local@domain>" when the name has text after trimming, else
// "local@domain". A name holding "@" or an angle bracket (or a character that
// reads as one) is not shown: beside the address it could pass for another one.
[[nodiscard]] MailboxAddress new_mailbox_address(std::optional<std::string> display_name, std::string local_part,
                                                 std::string domain);

struct NormalizedAddress {
  std::string local_part;
  std::string domain;

  bool operator==(const NormalizedAddress&) const = default;
};

// Checks one address as a person or a header writes it (optionally in angle
// brackets) and splits it; nothing when refused. Case and content are kept.
[[nodiscard]] std::optional<NormalizedAddress> normalize_mailbox_address(std::string_view text);

// Whether two address texts name the same mailbox as the check above sees
// them (same local part and domain, brackets and outer blanks aside); texts
// it refuses are the same only when they are equal.
[[nodiscard]] bool same_mailbox_address(std::string_view a, std::string_view b);
// The text that equal keys share exactly when same_mailbox_address holds:
// "local@domain" of an accepted address; a refused text is kept with a
// leading NUL so it never meets an accepted one.
[[nodiscard]] std::string mailbox_address_key(std::string_view text);

}  // namespace larkspine::mail
