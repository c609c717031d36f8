// The app-lock commands over the lock of the shared state.

#include "usecases/applock.hpp"

#include <larkspine/mail/desktop/pgp_store.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include <string>
#include <utility>
#include <vector>

namespace larkspine::mail::desktop::commands {

// The desktop:: prefix matters throughout these commands: without it, the name would be looked up
// in this namespace first and find the command itself.
Result<AppLockStatus> applock_status(CommandContext& context, NoArguments) {
  return desktop::applock_status(*context.state.applock);
}

// Reads the account list before touching the lock, so a store error leaves the lock as it was.
Result<SecretText> applock_arm(CommandContext& context, ApplockArmInput input) {
  state::AppState& state = context.state;
  auto accounts = store::list_accounts(state.accounts);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  std::vector<std::string> ids;
  ids.reserve(accounts->size());
  // The canonical id text is the name account_add stores a password under in the keychain, so the
  // ids must be in this form.
  for (const auto& account : *accounts) ids.push_back(account.id.to_string());
  auto code = desktop::applock_arm(*state.applock, input.pin.view(), ids);
  if (!code) return std::unexpected(std::move(code.error()));
  // The code is moved, not copied, into the secret type the command answers with.
  return SecretText(std::move(*code));
}

Result<void> applock_unlock(CommandContext& context, ApplockUnlockInput input) {
  return desktop::applock_unlock(*context.state.applock, input.factor, input.secret.view());
}

Result<void> applock_lock(CommandContext& context, NoArguments) {
  desktop::applock_lock(*context.state.applock);
  return {};
}

Result<void> applock_disarm(CommandContext& context, NoArguments) {
  return desktop::applock_disarm(*context.state.applock);
}

// Takes the PGP store beside the lock, since a reset reaches the OpenPGP secrets as well.
Result<std::vector<std::string>> applock_reset(CommandContext& context, NoArguments) {
  return desktop::applock_reset(*context.state.applock, *context.state.pgp);
}

// Passes a refusal on unchanged; a code goes out wrapped as a SecretText, as when arming.
Result<SecretText> applock_recovery_code(CommandContext& context, NoArguments) {
  auto code = desktop::applock_recovery_code(*context.state.applock);
  if (!code) return std::unexpected(std::move(code.error()));
  return SecretText(std::move(*code));
}

}  // namespace larkspine::mail::desktop::commands
