#pragma once

// The compose form as the commands take it: the fields typed, the files
// picked, the attachments kept from an earlier message and the server copy of
// the draft it replaces.

#include <larkspine/mail/openpgp/send_decision.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

namespace commands {

// One attachment's bytes and how it is shown.
struct AttachmentPayload {
  std::string filename;
  std::string mime_type;
  std::string bytes;
  bool inline_ = false;
  std::optional<std::string> content_id;
};

}  // namespace commands

// The server copy of a draft: what the frontend hands back as `previous_draft`.
struct DraftIdentity {
  std::string mailbox;
  std::uint32_t uid_validity = 0;
  std::uint32_t uid = 0;
  bool operator==(const DraftIdentity&) const = default;
};

struct ComposeInput {
  std::string account_id;
  std::string to;
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  openpgp::EncryptionPolicy encryption = openpgp::EncryptionPolicy::WhenPossible;
  std::vector<std::string> attachment_paths;
  std::vector<commands::AttachmentPayload> existing_attachments;
  std::optional<DraftIdentity> previous_draft;
  bool has_unsupported_content = false;
  std::optional<std::string> unsupported_content_reason;
};

}  // namespace larkspine::mail::desktop
