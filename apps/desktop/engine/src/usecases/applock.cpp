// Arming the app lock over the stored accounts.

#include "usecases/applock.hpp"

#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include <string>
#include <vector>

namespace larkspine::mail::desktop {

Result<SecretText> arm_app_lock(state::AppState& state, const SecretText& pin) {
  auto accounts = store::list_accounts(state.accounts);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  std::vector<std::string> ids;
  ids.reserve(accounts->size());
  for (const auto& account : *accounts) ids.push_back(account.id.to_string());
  auto code = desktop::applock_arm(*state.applock, pin.view(), ids);
  if (!code) return std::unexpected(std::move(code.error()));
  return SecretText(std::move(*code));
}

}  // namespace larkspine::mail::desktop
