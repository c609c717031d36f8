#pragma once

// A message's attachments: one fetched from the server and checked against
// the message's listing, saved to a file the save panel picked, and the safe
// name to suggest for it.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include "model/attachments.hpp"
#include <larkspine/mail/desktop/pgp_engine.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

// The attachment at `index` of the raw message, through one PGP/MIME layer
// when there is an engine; refused when it does not match the listing.
[[nodiscard]] Result<commands::AttachmentPayload> extract_attachment_from(std::string raw,
                                                                          const std::optional<LoadedPgpEngine>& engine,
                                                                          std::uint32_t index);

// attachment_get: the message fetched under the UIDVALIDITY check, then its attachment.
[[nodiscard]] asio::awaitable<Result<commands::AttachmentPayload>> attachment_get(commands::CommandContext& context,
                                                                                  commands::AttachmentRef input);

// Creates or truncates the regular file at the absolute path, mode 0666 less
// the umask, never through a symbolic link; a file it created is removed
// again when the write fails.
[[nodiscard]] Result<void> write_attachment_file(const std::string& destination, std::string_view bytes);

// attachment_save: only to a path the save panel returned in this run; the
// answer is the attachment's file name.
[[nodiscard]] asio::awaitable<Result<std::string>> attachment_save(commands::CommandContext& context,
                                                                   commands::AttachmentSaveInput input);

// A safe single-component file name for saving an attachment.
[[nodiscard]] Result<std::string> attachment_suggested_name(commands::CommandContext& context,
                                                            commands::SuggestedNameInput input);

}  // namespace larkspine::mail::desktop
