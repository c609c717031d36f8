#include "wire/error.hpp"

namespace larkspine::mail::desktop {

nlohmann::json error_to_json(const MailError& error) {
  // nlohmann::json keeps its members in a sorted map: alphabetical order whatever the insertion order.
  nlohmann::json out = nlohmann::json::object();
  out["code"] = kind_name(error.code);
  out["correlation_id"] = error.correlation_id;
  out["diagnostic"] = error.diagnostic ? nlohmann::json(*error.diagnostic) : nlohmann::json(nullptr);
  out["message"] = error.message;
  out["recommended_action"] = error.recommended_action;
  out["retryable"] = retry_class_name(error.retryable);
  out["severity"] = severity_name(error.severity);
  return out;
}

std::string error_to_json_text(const MailError& error) {
  return error_to_json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace larkspine::mail::desktop
