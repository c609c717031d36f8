#pragma once

// The JSON views of the app-lock commands.

#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include "model/applock.hpp"
#include <larkspine/mail/desktop/wire/args.hpp>

#include <expected>

#include <string>
#include <vector>

namespace larkspine::mail::desktop {

// {"armed": …, "unlocked": …}
[[nodiscard]] std::string applock_status_to_json(const AppLockStatus& status);
// The recovery code as a JSON string.
[[nodiscard]] std::string secret_text_to_json(const SecretText& text);
// The forgotten account ids as a JSON array of strings.
[[nodiscard]] std::string account_ids_to_json(const std::vector<std::string>& ids);

// `pin`, wiped in the arguments once read.
[[nodiscard]] std::expected<ApplockArmInput, std::string> read_applock_arm(commands::Args& args);
// `factor` (`pin` or `recovery`) and `secret`, wiped once read.
[[nodiscard]] std::expected<ApplockUnlockInput, std::string> read_applock_unlock(commands::Args& args);

}  // namespace larkspine::mail::desktop
