#pragma once

// The attachment family's plain records: which attachment of which message,
// where it is saved, and the name to suggest for it.

#include <cstdint>
#include <string>

namespace larkspine::mail::desktop::commands {

struct SuggestedNameInput {
  std::string name;
};

// One attachment of a message on the server, by its position in the
// message's attachment listing.
struct AttachmentRef {
  std::string account_id;
  std::string mailbox;
  std::uint32_t expected_uid_validity = 0;
  std::uint32_t uid = 0;
  std::uint32_t index = 0;
};

struct AttachmentSaveInput {
  AttachmentRef attachment;
  std::string destination;  // an absolute path
};

}  // namespace larkspine::mail::desktop::commands
