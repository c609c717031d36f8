/*
 * Writes the app-lock answers as JSON and reads the arguments of its arm and unlock commands.
 * Secrets enter through Args::secret_text, which wipes the argument after copying it, and travel
 * on as SecretText.
 */
#include "wire/applock.hpp"

#include <larkspine/crypto/secret_bytes.hpp>
#include "wire/common.hpp"

namespace larkspine::mail::desktop {

std::string applock_status_to_json(const AppLockStatus& status) {
  json::Json out = json::Json::object();
  out["armed"] = status.armed;
  out["unlocked"] = status.unlocked;
  return json_text(out);
}

std::string secret_text_to_json(const SecretText& text) {
  json::Json value(text.str());
  // Serialised before the wipe, which clears the copy held by the JSON value. The returned text
  // still contains the secret, since it is the answer itself.
  std::string out = json_text(value);
  ::larkspine::crypto::wipe(value.get_ref<std::string&>());
  return out;
}

std::string account_ids_to_json(const std::vector<std::string>& ids) {
  json::Json out = json::Json::array();
  for (const auto& id : ids) out.push_back(id);
  return json_text(out);
}

std::expected<ApplockArmInput, std::string> read_applock_arm(commands::Args& args) {
  auto pin = args.secret_text("pin");
  if (!pin) return std::unexpected(pin.error());
  return ApplockArmInput{std::move(*pin)};
}

std::expected<ApplockUnlockInput, std::string> read_applock_unlock(commands::Args& args) {
  auto factor_text = args.text("factor");
  if (!factor_text) return std::unexpected(factor_text.error());
  // The factor is settled before the secret is read, so an unknown factor is the error reported
  // when both are wrong.
  const auto factor = unlock_factor_from_wire(*factor_text);
  if (!factor) return std::unexpected(args.invalid("factor", "unknown variant, expected `pin` or `recovery`"));
  auto secret = args.secret_text("secret");
  if (!secret) return std::unexpected(secret.error());
  return ApplockUnlockInput{*factor, std::move(*secret)};
}

}  // namespace larkspine::mail::desktop
