// The account's conversions from the store's record and the preset table.

#include "larkspine/mail/desktop/model/account.hpp"

#include <larkspine/mail/store/accounts.hpp>

namespace larkspine::mail::desktop {

namespace {

// Copies the host into a string of its own, so the returned endpoint does not lean on the preset's
// storage.
ServerEndpoint endpoint_of(const PresetEndpoint& endpoint) {
  return ServerEndpoint{std::string(endpoint.host), endpoint.port, endpoint.tls};
}

}  // namespace

// The username comes from the IMAP settings alone; the two endpoints carry just host, port and TLS
// mode.
Account account_view(const store::AccountRecord& account) {
  Account view;
  view.id = account.id.to_string();
  view.display_name = account.display_name;
  view.email_address = account.email_address.local_part + "@" + account.email_address.domain;
  view.imap = ServerEndpoint{account.imap_config.host, account.imap_config.port, account.imap_config.tls};
  view.smtp = ServerEndpoint{account.smtp_config.host, account.smtp_config.port, account.smtp_config.tls};
  view.username = account.imap_config.username;
  return view;
}

ProviderPresetView clone_provider_preset(const ProviderPreset& preset) {
  ProviderPresetView view;
  view.label = std::string(preset.label);
  view.has_mailbox = preset_offers_mailbox(preset);
  // A server the preset lacks stays unset in the view, and the check must come before the
  // dereference.
  if (preset.imap) view.imap = endpoint_of(*preset.imap);
  if (preset.smtp) view.smtp = endpoint_of(*preset.smtp);
  view.credential_kind = std::string(credential_kind_name(preset.credential_kind));
  view.note = std::string(preset.note);
  return view;
}

}  // namespace larkspine::mail::desktop
