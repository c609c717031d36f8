#pragma once

// The preparation that drafts and sending both run on the compose form:
// recipient lists, the picked files, the kept attachments, the body parts,
// the sender and the message assembled from them. Nothing here touches the
// network or the store.

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/local_files.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>
#include <larkspine/mail/mime/build.hpp>
#include <larkspine/mail/openpgp/send_decision.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {

inline constexpr std::size_t kMaxAttachmentPaths = 512;
inline constexpr std::uint64_t kMaxAttachmentFileBytes = 134'217'728;  // 128 MiB

// Splits at commas, semicolons and line feeds, trims, skips empty pieces and
// validates each piece as a bare address (one pair of angle brackets allowed);
// a non-ASCII domain comes back in its ASCII form, one without is refused.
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

// The message to build, field by field, the same for a send and for a draft.
[[nodiscard]] mime::OutgoingMessage outgoing_message(MailboxAddress from, std::vector<MailboxAddress> to,
                                                     std::vector<MailboxAddress> cc, std::vector<MailboxAddress> bcc,
                                                     std::string subject, ComposeContent content);

// The sender from the account's record, its domain in its ASCII form; an invalid address fails with
// AccountConfigurationInvalid, `message` (the kind's own when empty) and
// "compose.invalid_sender_address".
[[nodiscard]] Result<MailboxAddress> derive_sender(std::string_view display_name, std::string_view email_address,
                                                   std::string_view message);

// Compose reads only files that the open panel returned in this run: the page
// cannot make the app upload any other local file.
[[nodiscard]] Result<void> check_picked_attachments(const LocalFileGrants& picked, const ComposeInput& input);

// A PolicyViolation with the form's reason (or `fallback`), cut at 256 bytes.
[[nodiscard]] MailError unsupported_content_error(const ComposeInput& input, std::string_view fallback,
                                                  std::string_view diagnostic);

}  // namespace larkspine::mail::desktop
