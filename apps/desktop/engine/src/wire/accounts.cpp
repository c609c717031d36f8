#include "larkspine/mail/desktop/wire/accounts.hpp"

#include <larkspine/mail/desktop/wire/common.hpp>

namespace larkspine::mail::desktop {

namespace {

void put_tls(nlohmann::ordered_json& out, const char* key, TlsMode mode) { out[key] = tls_mode_wire_name(mode); }

}  // namespace

std::string_view tls_mode_wire_name(TlsMode mode) {
  switch (mode) {
    case TlsMode::Implicit:
      return "implicit";
    case TlsMode::StartTlsRequired:
      return "start_tls_required";
    default:
      return "plaintext_localhost_only";
  }
}

std::expected<TlsMode, json::Error> read_tls_mode(const json::ObjectReader& record, std::string_view field) {
  auto name = record.required_string(field);
  if (!name) return std::unexpected(name.error());
  for (const TlsMode mode : {TlsMode::Implicit, TlsMode::StartTlsRequired, TlsMode::PlaintextLocalhostOnly}) {
    if (*name == tls_mode_wire_name(mode)) return mode;
  }
  return std::unexpected("unknown variant in field `" + std::string(field) +
                         "`, expected one of `implicit`, `start_tls_required`, `plaintext_localhost_only`");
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
  view.username = account.imap_config.username;
  return view;
}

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

ProviderPresetView clone_provider_preset(const ProviderPreset& preset) {
  ProviderPresetView view;
  view.label = std::string(preset.label);
  view.has_mailbox = preset_offers_mailbox(preset);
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

std::string accounts_to_json(const std::vector<AccountView>& accounts) {
  std::string out = "[";
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (i != 0) out += ',';
    account_to_json(accounts[i], out);
  }
  out += ']';
  return out;
}

std::string optional_preset_to_json(const std::optional<ProviderPresetView>& view) {
  return view ? provider_preset_view_to_json(*view) : std::string("null");
}

}  // namespace larkspine::mail::desktop
