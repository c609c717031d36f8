/*
 * Runs the app lock commands on the lock held in the application state. Most of them hand only
 * that lock to the use case; arming takes the whole state, and a reset also takes the PGP part.
 * PINs, recovery codes and unlock secrets travel as SecretText between the argument reader, the
 * command and the writer.
 */
#include "larkspine/mail/desktop/commands/applock.hpp"

#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/applock.hpp>

#include "handlers.hpp"
#include "usecases/applock.hpp"

namespace larkspine::mail::desktop::commands {

Result<AppLockStatus> applock_status(CommandContext& context, NoArguments) {
  // The lock is reached through a pointer that is not checked, so the state must have it set
  // before a command runs.
  return desktop::applock_status(*context.state.applock);
}

Result<SecretText> applock_arm(CommandContext& context, ApplockArmInput input) {
  return arm_app_lock(context.state, input.pin);
}

Result<void> applock_unlock(CommandContext& context, ApplockUnlockInput input) {
  // The view points into the input, a by-value parameter that lives until this call has returned.
  return desktop::applock_unlock(*context.state.applock, input.factor, input.secret.view());
}

Result<void> applock_lock(CommandContext& context, NoArguments) {
  desktop::applock_lock(*context.state.applock);
  // Locking has no failure to report: the command succeeds once the use case returns.
  return {};
}

Result<void> applock_disarm(CommandContext& context, NoArguments) {
  return desktop::applock_disarm(*context.state.applock);
}

Result<std::vector<std::string>> applock_reset(CommandContext& context, NoArguments) {
  return desktop::applock_reset(*context.state.applock, *context.state.pgp);
}

Result<SecretText> applock_recovery_code(CommandContext& context, NoArguments) {
  auto code = desktop::applock_recovery_code(*context.state.applock);
  if (!code) return std::unexpected(std::move(code.error()));
  // Wrapped here because the use case gives the bare code; the answer then goes out through the
  // same writer as that of applock_arm.
  return SecretText(std::move(*code));
}

namespace handlers {

Decoded applock_status(Args&) { return make_body(commands::applock_status, NoArguments{}, applock_status_to_json); }

Decoded applock_arm(Args& args) {
  auto pin = args.secret_text("pin");
  if (!pin) return std::unexpected(pin.error());
  return make_body(commands::applock_arm, ApplockArmInput{std::move(*pin)}, secret_text_to_json);
}

Decoded applock_unlock(Args& args) {
  auto factor_text = args.text("factor");
  if (!factor_text) return std::unexpected(factor_text.error());
  // The factor is settled before the secret is read, so an unknown one, such as "face", is refused
  // without taking the secret out of the arguments.
  const auto factor = unlock_factor_from_wire(*factor_text);
  if (!factor) return std::unexpected(args.invalid("factor", "unknown variant, expected `pin` or `recovery`"));
  auto secret = args.secret_text("secret");
  if (!secret) return std::unexpected(secret.error());
  return make_body(commands::applock_unlock, ApplockUnlockInput{*factor, std::move(*secret)});
}

Decoded applock_lock(Args&) { return make_body(commands::applock_lock, NoArguments{}); }
Decoded applock_disarm(Args&) { return make_body(commands::applock_disarm, NoArguments{}); }
// The strings a reset answers with are written as account ids.
Decoded applock_reset(Args&) { return make_body(commands::applock_reset, NoArguments{}, account_ids_to_json); }
Decoded applock_recovery_code(Args&) {
  return make_body(commands::applock_recovery_code, NoArguments{}, secret_text_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
