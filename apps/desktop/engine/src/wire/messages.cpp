#include "larkspine/mail/desktop/wire/messages.hpp"

namespace larkspine::mail::desktop {

void security_view_to_json(nlohmann::ordered_json& object, const openpgp::SecurityView& view) {
  std::string_view scheme = "None";
  if (view.scheme == openpgp::EncryptionScheme::OpenPgp) scheme = "OpenPgp";
  if (view.scheme == openpgp::EncryptionScheme::LarkspineSecureEnvelope) scheme = "LarkspineSecureEnvelope";
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["scheme"] = scheme;
  out["body_encrypted"] = view.body_encrypted;
  out["subject_encrypted"] = view.subject_encrypted;
  out["attachments_encrypted"] = view.attachments_encrypted;
  out["signature"] = openpgp::signature_status_name(view.signature);
  out["signing_key_fingerprint"] =
      view.signing_key_fingerprint ? nlohmann::ordered_json(*view.signing_key_fingerprint) : nlohmann::ordered_json();
  out["algorithm_detail"] =
      view.algorithm_detail ? nlohmann::ordered_json(*view.algorithm_detail) : nlohmann::ordered_json();
  out["warnings"] = view.warnings;
  object["encryption"] = std::move(out);
}

}  // namespace larkspine::mail::desktop
