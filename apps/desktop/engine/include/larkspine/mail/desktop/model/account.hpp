#pragma once

// The account as the engine passes it around: one server endpoint shape for
// the stored account, the account being set up and the provider preset, the
// command inputs that name an account, and the conversions from the store's
// and the preset table's records. No JSON and no I/O here.

#include <larkspine/mail/core/presets.hpp>
#include <larkspine/mail/desktop/credentials.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace larkspine::mail {
namespace store {
struct AccountRecord;
}

namespace desktop {

// One server of an account: where it is and how the connection is secured.
struct ServerEndpoint {
  std::string host;
  std::uint16_t port = 0;
  TlsMode tls = TlsMode::Implicit;
  bool operator==(const ServerEndpoint&) const = default;
};

// The owned view of a stored account that the frontend sees (no secret).
struct Account {
  std::string id;
  std::string display_name;
  std::string email_address;
  ServerEndpoint imap;
  ServerEndpoint smtp;
  std::string username;
  bool operator==(const Account&) const = default;
};

[[nodiscard]] Account account_view(const store::AccountRecord& account);

// The `input` of account_add.
struct AccountSetupInput {
  std::string display_name;
  std::string email_address;
  ServerEndpoint imap;
  ServerEndpoint smtp;
  std::string username;
  SecretText password;
};

// Longest display name account_add takes.
inline constexpr std::size_t kMaxDisplayNameBytes = 1024;
// Longest server host name (a DNS name has at most 253 characters).
inline constexpr std::size_t kMaxHostBytes = 255;
// Longest login user name and password.
inline constexpr std::size_t kMaxLoginBytes = 1024;

// The built-in preset of a mail domain as the frontend sees it; a preset
// without an endpoint leaves that endpoint empty.
struct ProviderPresetView {
  std::string label;
  bool has_mailbox = false;
  ServerEndpoint imap;
  ServerEndpoint smtp;
  std::string credential_kind;
  std::string note;
};

[[nodiscard]] ProviderPresetView clone_provider_preset(const ProviderPreset& preset);

// The one argument of the account-scoped commands.
struct AccountIdInput {
  std::string account_id;
};

// The argument of provider_preset.
struct ProviderPresetInput {
  std::string address;
};

}  // namespace desktop
}  // namespace larkspine::mail
