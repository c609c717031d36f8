// Flags of messages and mailboxes, shared by the store and the protocol clients.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace larkspine::mail {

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

// Special-use role of a mailbox, numbered 0..7 in this order.
enum class SpecialUse : std::uint8_t { Inbox, Sent, Drafts, Archive, Trash, Junk, AllMail, Custom };

}  // namespace larkspine::mail
