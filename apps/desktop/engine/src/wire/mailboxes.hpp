#pragma once

// The JSON views of the folder commands.

#include <larkspine/mail/desktop/model/mailbox.hpp>

#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

// A JSON array of {name, special_use, delimiter}.
[[nodiscard]] std::string mailbox_entries_to_json(const std::vector<MailboxEntry>& entries);
// The folder name as a JSON string, or null.
[[nodiscard]] std::string optional_mailbox_name_to_json(const std::optional<std::string>& name);

}  // namespace larkspine::mail::desktop
