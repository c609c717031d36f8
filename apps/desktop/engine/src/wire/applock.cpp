#include "larkspine/mail/desktop/wire/applock.hpp"

#include <larkspine/crypto/secret_bytes.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>

namespace larkspine::mail::desktop {

std::string applock_status_to_json(const AppLockStatus& status) {
  json::Json out = json::Json::object();
  out["armed"] = status.armed;
  out["unlocked"] = status.unlocked;
  return json_text(out);
}

std::string secret_text_to_json(const SecretText& text) {
  json::Json value(text.str());
  std::string out = json_text(value);
  ::larkspine::crypto::wipe(value.get_ref<std::string&>());
  return out;
}

std::string account_ids_to_json(const std::vector<std::string>& ids) {
  json::Json out = json::Json::array();
  for (const auto& id : ids) out.push_back(id);
  return json_text(out);
}

}  // namespace larkspine::mail::desktop
