#pragma once

// The wire forms of the attachment commands: their argument readers and the
// JSON view of a fetched attachment.

#include <larkspine/mail/desktop/wire/args.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>
#include "model/attachments.hpp"

#include <expected>
#include <string>

namespace larkspine::mail::desktop {

// `accountId`, `mailbox`, `expectedUidValidity`, `uid`, `index`.
[[nodiscard]] std::expected<commands::AttachmentRef, std::string> read_attachment_ref(commands::Args& args);
// The attachment and its `destination`.
[[nodiscard]] std::expected<commands::AttachmentSaveInput, std::string> read_attachment_save(commands::Args& args);
// `name`.
[[nodiscard]] std::expected<commands::SuggestedNameInput, std::string> read_suggested_name(commands::Args& args);

// The five keys; `bytes` as standard Base64 text.
[[nodiscard]] std::string attachment_payload_to_json(const commands::AttachmentPayload& payload);

}  // namespace larkspine::mail::desktop
