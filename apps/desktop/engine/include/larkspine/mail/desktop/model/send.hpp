#pragma once

// What sending a message and saving a draft answer.

#include <larkspine/mail/openpgp/message.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

// A recipient is `accepted` only when the server took the data for it; when
// the data was refused, every recipient accepted at RCPT carries the data
// refusal's code and text instead.
struct RecipientResult {
  std::string recipient;
  bool accepted = false;
  std::optional<std::uint16_t> code;
  std::optional<std::string> detail;
  // Refused for now, and the message waits in the outbox for this recipient.
  bool retry_queued = false;
};

struct SendOutcome {
  std::vector<RecipientResult> recipients;
  bool data_accepted = false;
  bool sent_copy_saved = false;
  // The data was accepted but filing the Sent copy failed (not: no Sent
  // folder): the copy is owed, and a later outbox drain files it.
  bool sent_copy_owed = false;
  openpgp::SecurityView security;
  std::vector<std::string> warnings;
};

// Where the draft was saved; the UIDs when the server told them.
struct SavedDraft {
  std::string mailbox;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid;
};

}  // namespace larkspine::mail::desktop
