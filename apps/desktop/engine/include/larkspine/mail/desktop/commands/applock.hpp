#pragma once

// The app-lock commands.

#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/credentials.hpp>

#include <string>
#include <vector>

namespace larkspine::mail::desktop::commands {

[[nodiscard]] Result<AppLockStatus> applock_status(CommandContext& context, NoArguments input);

struct ApplockArmInput {
  SecretText pin;
};
// Arms the lock over every stored account; the answer is the recovery code.
[[nodiscard]] Result<SecretText> applock_arm(CommandContext& context, ApplockArmInput input);

struct ApplockUnlockInput {
  UnlockFactor factor = UnlockFactor::Pin;
  SecretText secret;
};
[[nodiscard]] Result<void> applock_unlock(CommandContext& context, ApplockUnlockInput input);
[[nodiscard]] Result<void> applock_lock(CommandContext& context, NoArguments input);
[[nodiscard]] Result<void> applock_disarm(CommandContext& context, NoArguments input);
// The ids of the accounts whose OpenPGP secrets were forgotten.
[[nodiscard]] Result<std::vector<std::string>> applock_reset(CommandContext& context, NoArguments input);
[[nodiscard]] Result<SecretText> applock_recovery_code(CommandContext& context, NoArguments input);

}  // namespace larkspine::mail::desktop::commands
