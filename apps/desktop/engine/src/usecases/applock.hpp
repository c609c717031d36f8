#pragma once

// The app-lock commands' use cases, over the lock of the shared state; arming
// also reaches the stored accounts.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/model/no_arguments.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include "model/applock.hpp"

#include <string>
#include <vector>

// In `commands`, beside the lock's own functions of the same names.
namespace larkspine::mail::desktop::commands {

[[nodiscard]] Result<AppLockStatus> applock_status(CommandContext& context, NoArguments input);
// Arms the lock with the PIN over the passwords of every stored account (in
// the order the store lists them); the answer is the recovery code.
[[nodiscard]] Result<SecretText> applock_arm(CommandContext& context, ApplockArmInput input);
[[nodiscard]] Result<void> applock_unlock(CommandContext& context, ApplockUnlockInput input);
[[nodiscard]] Result<void> applock_lock(CommandContext& context, NoArguments input);
[[nodiscard]] Result<void> applock_disarm(CommandContext& context, NoArguments input);
// The ids of the accounts whose OpenPGP secrets were forgotten.
[[nodiscard]] Result<std::vector<std::string>> applock_reset(CommandContext& context, NoArguments input);
[[nodiscard]] Result<SecretText> applock_recovery_code(CommandContext& context, NoArguments input);

}  // namespace larkspine::mail::desktop::commands
