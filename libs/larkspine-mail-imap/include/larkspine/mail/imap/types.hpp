// Records the IMAP client shares with the mailbox store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace larkspine::mail::imap {

// The complete flag set of one message.
struct Flags {
  bool seen = false;
  bool answered = false;
  bool flagged = false;
  bool deleted = false;
  bool draft = false;
  std::vector<std::string> keywords;

  bool operator==(const Flags&) const = default;
};

// Special-use role of a mailbox, numbered as the store keeps it.
enum class SpecialUse : std::uint8_t {
  Inbox = 0,
  Sent = 1,
  Drafts = 2,
  Archive = 3,
  Trash = 4,
  Junk = 5,
  AllMail = 6,
  Custom = 7,
};

}  // namespace larkspine::mail::imap
