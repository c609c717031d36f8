#pragma once

// The attachment commands that run in the shell itself.

#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace larkspine::mail::desktop::commands {

struct SuggestedNameInput {
  std::string name;
};
// A safe single-component file name for saving an attachment.
[[nodiscard]] Result<std::string> attachment_suggested_name(CommandContext& context, SuggestedNameInput input);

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

// The five keys; `bytes` as standard Base64 text.
[[nodiscard]] std::string attachment_payload_to_json(const AttachmentPayload& payload);

// Creates or truncates the regular file at the absolute path, mode 0666 less
// the umask, never through a symbolic link; a file it created is removed
// again when the write fails.
[[nodiscard]] Result<void> write_attachment_file(const std::string& destination, std::string_view bytes);

}  // namespace larkspine::mail::desktop::commands
