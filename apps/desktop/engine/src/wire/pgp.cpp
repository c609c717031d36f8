#include "larkspine/mail/desktop/wire/pgp.hpp"

#include <larkspine/mail/desktop/wire/common.hpp>

namespace larkspine::mail::desktop {

std::string fingerprint_object_to_json(const std::string& fingerprint) {
  json::Json out = json::Json::object();
  out["fingerprint"] = fingerprint;
  return json_text(out);
}

std::string optional_fingerprint_to_json(const std::optional<std::string>& fingerprint) {
  return fingerprint ? text_to_json(*fingerprint) : std::string("null");
}

}  // namespace larkspine::mail::desktop
