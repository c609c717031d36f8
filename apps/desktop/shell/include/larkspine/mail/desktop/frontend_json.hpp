#pragma once

// The JSON forms the frontend receives: the error object, the account view and
// the provider-preset view.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/presets.hpp>
#include <larkspine/mail/openpgp/message.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspine::mail::desktop {

// The seven keys, always in alphabetical order; `diagnostic` null when absent.
[[nodiscard]] nlohmann::json error_to_json(const MailError& error);
[[nodiscard]] std::string error_to_json_text(const MailError& error);

// "implicit", "start_tls_required", "plaintext_localhost_only".
[[nodiscard]] std::string_view tls_mode_wire_name(TlsMode mode);

// The owned view of a stored account that the frontend sees (no secret).
struct AccountView {
  std::string id;
  std::string display_name;
  std::string email_address;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  TlsMode imap_tls = TlsMode::Implicit;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  TlsMode smtp_tls = TlsMode::Implicit;
  std::string username;
};

[[nodiscard]] AccountView account_view(const store::AccountRecord& account);

// Appends the account view as compact JSON to `out`.
void account_to_json(const AccountView& account, std::string& out);

struct ProviderPresetView {
  std::string label;
  bool has_mailbox = false;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  TlsMode imap_tls = TlsMode::Implicit;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  TlsMode smtp_tls = TlsMode::Implicit;
  std::string credential_kind;
  std::string note;
};

[[nodiscard]] ProviderPresetView clone_provider_preset(const ProviderPreset& preset);
[[nodiscard]] std::string provider_preset_view_to_json(const ProviderPresetView& view);

// Adds the key `encryption` with the eight keys of the security view, in order.
void security_view_to_json(nlohmann::ordered_json& object, const openpgp::SecurityView& view);

}  // namespace larkspine::mail::desktop
