#pragma once

// The attachment commands that run in the shell itself.

#include <larkspine/mail/desktop/commands.hpp>

#include <string>

namespace larkspine::mail::desktop::commands {

struct SuggestedNameInput {
  std::string name;
};
// A safe single-component file name for saving an attachment.
[[nodiscard]] Result<std::string> attachment_suggested_name(CommandContext& context, SuggestedNameInput input);

}  // namespace larkspine::mail::desktop::commands
