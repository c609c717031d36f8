/*
 * Turns application records into JSON for the frontend, mostly in two steps: a stored account or
 * provider preset is copied into a flat view, and the view is then written as compact text. Views
 * use ordered_json, which keeps members in the order they are assigned, so moving an assignment
 * changes the output. Errors use the sorted type instead. TLS modes and other enums are written as
 * names.
 */
#include "larkspine/mail/desktop/frontend_json.hpp"

namespace larkspine::mail::desktop {

namespace {

// nlohmann's dump() escapes like RFC 8259 but throws on invalid UTF-8; the
// texts here come from our own records, so replace rather than fail.
std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void put_tls(nlohmann::ordered_json& out, const char* key, TlsMode mode) { out[key] = tls_mode_wire_name(mode); }

}  // namespace

nlohmann::json error_to_json(const MailError& error) {
  // nlohmann::json keeps its members in a sorted map: alphabetical order whatever the insertion order.
  nlohmann::json out = nlohmann::json::object();
  out["code"] = kind_name(error.code);
  out["correlation_id"] = error.correlation_id;
  // The key is present even without a diagnostic, with null as its value, so the object keeps the
  // same members for every error.
  out["diagnostic"] = error.diagnostic ? nlohmann::json(*error.diagnostic) : nlohmann::json(nullptr);
  out["message"] = error.message;
  out["recommended_action"] = error.recommended_action;
  out["retryable"] = retry_class_name(error.retryable);
  out["severity"] = severity_name(error.severity);
  return out;
}

// Invalid UTF-8 is replaced here too, so a damaged diagnostic cannot make reporting the error
// throw.
std::string error_to_json_text(const MailError& error) {
  return error_to_json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view tls_mode_wire_name(TlsMode mode) {
  switch (mode) {
    case TlsMode::Implicit: return "implicit";
    case TlsMode::StartTlsRequired: return "start_tls_required";
    // Any mode not matched above gets this name, so a new TlsMode needs a case of its own to be
    // told apart.
    default: return "plaintext_localhost_only";
  }
}

AccountView account_view(const store::AccountRecord& account) {
  AccountView view;
  view.id = account.id.to_string();
  view.display_name = account.display_name;
  view.email_address = account.email_address.local_part + "@" + account.email_address.domain;
  view.imap_host = account.imap_config.host;
  view.imap_port = account.imap_config.port;
  view.imap_tls = account.imap_config.tls;
  view.smtp_host = account.smtp_config.host;
  view.smtp_port = account.smtp_config.port;
  view.smtp_tls = account.smtp_config.tls;
  // The view has one user name, taken from the IMAP settings; the SMTP settings supply only host,
  // port and TLS mode.
  view.username = account.imap_config.username;
  return view;
}

// Appends to out and leaves what is already there, which lets the account list be built in a
// single string.
void account_to_json(const AccountView& account, std::string& out) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["id"] = account.id;
  value["display_name"] = account.display_name;
  value["email_address"] = account.email_address;
  value["imap_host"] = account.imap_host;
  value["imap_port"] = account.imap_port;
  put_tls(value, "imap_tls", account.imap_tls);
  value["smtp_host"] = account.smtp_host;
  value["smtp_port"] = account.smtp_port;
  put_tls(value, "smtp_tls", account.smtp_tls);
  value["username"] = account.username;
  out += dump_compact(value);
}

// Copies the preset's texts into strings, so the view does not depend on the preset's storage.
ProviderPresetView clone_provider_preset(const ProviderPreset& preset) {
  ProviderPresetView view;
  view.label = std::string(preset.label);
  view.has_mailbox = preset_offers_mailbox(preset);
  // A preset may lack either server. Its host, port and TLS mode then keep the view's defaults,
  // and the writer below still emits those keys.
  if (preset.imap) {
    view.imap_host = std::string(preset.imap->host);
    view.imap_port = preset.imap->port;
    view.imap_tls = preset.imap->tls;
  }
  if (preset.smtp) {
    view.smtp_host = std::string(preset.smtp->host);
    view.smtp_port = preset.smtp->port;
    view.smtp_tls = preset.smtp->tls;
  }
  view.credential_kind = std::string(credential_kind_name(preset.credential_kind));
  view.note = std::string(preset.note);
  return view;
}

std::string provider_preset_view_to_json(const ProviderPresetView& view) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["label"] = view.label;
  value["has_mailbox"] = view.has_mailbox;
  value["imap_host"] = view.imap_host;
  value["imap_port"] = view.imap_port;
  put_tls(value, "imap_tls", view.imap_tls);
  value["smtp_host"] = view.smtp_host;
  value["smtp_port"] = view.smtp_port;
  put_tls(value, "smtp_tls", view.smtp_tls);
  value["credential_kind"] = view.credential_kind;
  value["note"] = view.note;
  return dump_compact(value);
}

void security_view_to_json(nlohmann::ordered_json& object, const openpgp::SecurityView& view) {
  // Starts as None, so any scheme that neither test matches is reported as None.
  std::string_view scheme = "None";
  if (view.scheme == openpgp::EncryptionScheme::OpenPgp) scheme = "OpenPgp";
  if (view.scheme == openpgp::EncryptionScheme::LarkspineSecureEnvelope) scheme = "LarkspineSecureEnvelope";
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["scheme"] = scheme;
  out["body_encrypted"] = view.body_encrypted;
  out["subject_encrypted"] = view.subject_encrypted;
  out["attachments_encrypted"] = view.attachments_encrypted;
  out["signature"] = openpgp::signature_status_name(view.signature);
  // A default-constructed ordered_json is null, so a missing fingerprint or algorithm detail is
  // written as null and the key stays.
  out["signing_key_fingerprint"] =
      view.signing_key_fingerprint ? nlohmann::ordered_json(*view.signing_key_fingerprint) : nlohmann::ordered_json();
  out["algorithm_detail"] =
      view.algorithm_detail ? nlohmann::ordered_json(*view.algorithm_detail) : nlohmann::ordered_json();
  out["warnings"] = view.warnings;
  // Added under `encryption` to an object the caller owns; an existing member of that name is
  // replaced.
  object["encryption"] = std::move(out);
}

}  // namespace larkspine::mail::desktop
