// The server's capabilities as one bounded, normalised record.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace larkspine::mail::imap {

// At most this many capability texts are looked at, each at most this long.
inline constexpr std::size_t kMaxCapabilities = 256;
inline constexpr std::size_t kMaxCapabilityBytes = 128;

struct ImapCapabilities {
  std::set<std::string> items;  // upper-cased, byte order
  bool idle = false;
  bool condstore = false;
  bool qresync = false;
  bool uidplus = false;
  bool move = false;
  bool special_use = false;
  bool namespace_ = false;
  bool utf8_accept = false;
  bool sort = false;
  bool thread = false;
  bool starttls = false;

  bool operator==(const ImapCapabilities&) const = default;
};

// Capability atoms as received to their texts: "IMAP4REV1", "AUTH=<mech>", the rest verbatim.
[[nodiscard]] std::vector<std::string> capability_strings(const std::vector<std::string>& atoms);
// The unordered form: duplicates gone.
[[nodiscard]] std::vector<std::string> capability_strings(const std::set<std::string>& atoms);

[[nodiscard]] ImapCapabilities parse_capabilities(std::vector<std::string> texts);

}  // namespace larkspine::mail::imap
