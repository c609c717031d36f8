#pragma once

// The JSON views of the account and provider-preset commands.

#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/core/presets.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {

// "implicit", "start_tls_required", "plaintext_localhost_only".
[[nodiscard]] std::string_view tls_mode_wire_name(TlsMode mode);
// A record's TLS mode field: exactly one of the three names, else an
// "unknown variant" text naming the field and the accepted names.
[[nodiscard]] std::expected<TlsMode, json::Error> read_tls_mode(const json::ObjectReader& record,
                                                                std::string_view field);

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
  bool operator==(const AccountView&) const = default;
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

// A JSON array of the account views, in order; "[]" when empty.
[[nodiscard]] std::string accounts_to_json(const std::vector<AccountView>& accounts);
// The preset view, or null.
[[nodiscard]] std::string optional_preset_to_json(const std::optional<ProviderPresetView>& view);

}  // namespace larkspine::mail::desktop
