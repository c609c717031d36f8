#pragma once

// The compose form that drafts and sending share, and the preparation both
// run on it: recipient lists, the picked files, the kept attachments, the
// body parts and the sender. Nothing here touches the network or the store.

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/desktop/commands/attachments.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/mime/build.hpp>
#include <larkspine/mail/openpgp/send_decision.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop::mail_ops {

inline constexpr std::size_t kMaxAttachmentPaths = 512;
inline constexpr std::uint64_t kMaxAttachmentFileBytes = 134'217'728;  // 128 MiB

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

// The `compose` argument: an object, or an array in declared order with
// trailing optional values left out. Unknown keys are ignored; the error is
// the reader's text (the caller names the command and the key). Kept
// attachment bytes are standard Base64 text or an array of integers 0 to 255.
[[nodiscard]] std::expected<ComposeInput, std::string> read_compose_input(const json::Json& value);

// Splits at commas, semicolons and line feeds, trims, skips empty pieces and
// validates each piece as a bare address (one pair of angle brackets allowed).
[[nodiscard]] Result<std::vector<MailboxAddress>> parse_recipient_list(std::string_view text);

// The MIME type of a file by the extension of its last path component.
[[nodiscard]] std::string_view mime_type_for_file_name(std::string_view path);

// Reads the picked files in order, each capped one byte above its limit. The
// running total is checked before each file is read, so a set of files too
// large for any message fails without being read into memory.
[[nodiscard]] Result<std::vector<mime::OutgoingAttachment>> load_compose_attachments(
    const std::vector<std::string>& paths);

// The content of the message to build: the body parts, the picked files then
// the regular kept attachments, and the inline parts.
struct ComposeContent {
  std::optional<std::string> body_text;
  std::optional<std::string> body_html;
  std::vector<mime::OutgoingAttachment> attachments;
  std::vector<mime::OutgoingInlinePart> inline_parts;
};

// The body rule, the attachment load and the kept-attachment rule. The kept
// attachments are moved out of `input`.
[[nodiscard]] Result<ComposeContent> prepare_compose_content(ComposeInput& input);

// The sender from the account's record; an invalid address fails with
// AccountConfigurationInvalid, `message` (the kind's own when empty) and
// "compose.invalid_sender_address".
[[nodiscard]] Result<MailboxAddress> derive_sender(std::string_view display_name, std::string_view email_address,
                                                   std::string_view message);

// A PolicyViolation with the form's reason (or `fallback`), cut at 256 bytes.
[[nodiscard]] MailError unsupported_content_error(const ComposeInput& input, std::string_view fallback,
                                                  std::string_view diagnostic);

// "local@domain", as the envelope writes an address.
[[nodiscard]] std::string envelope_address(const MailboxAddress& address);

}  // namespace larkspine::mail::desktop::mail_ops
