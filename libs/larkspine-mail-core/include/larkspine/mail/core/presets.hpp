// Built-in provider presets: server settings and password guidance per mail domain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace larkspine::mail {

// How a server connection is secured; one byte 0, 1, 2 where stored as a number.
enum class TlsMode : std::uint8_t {
  Implicit = 0,
  StartTlsRequired = 1,
  PlaintextLocalhostOnly = 2,
};

// The shared provider classification of accounts.
enum class ProviderType {
  GenericImap,
  Gmail,
  Microsoft365,
  Fastmail,
  ProtonBridge,
  Stalwart,
  LocalTest,
  LarkspineRelay,
};

// What the user must type as the password.
enum class CredentialKind : std::uint8_t {
  MailboxPassword = 0,
  AppPassword = 1,
  AppPasswordSubjectToTenantPolicy = 2,
};

[[nodiscard]] std::string_view credential_kind_name(CredentialKind kind);

struct PresetEndpoint {
  std::string_view host;
  std::uint16_t port = 0;
  TlsMode tls = TlsMode::Implicit;
};

// One read-only row of the compiled-in table.
struct ProviderPreset {
  std::string_view domain;  // lower case; the table key
  std::string_view label;
  std::string_view note;
  std::optional<PresetEndpoint> imap;
  std::optional<PresetEndpoint> smtp;
  ProviderType provider_type = ProviderType::GenericImap;
  CredentialKind credential_kind = CredentialKind::MailboxPassword;
  bool no_mailbox = false;
};

// Both endpoints present and not a no-mailbox row.
[[nodiscard]] bool preset_offers_mailbox(const ProviderPreset& preset);

// The whole table, in its fixed order.
[[nodiscard]] std::span<const ProviderPreset> provider_presets();

// The row whose domain equals the text after the last "@" (trimmed, trailing
// dots removed, ASCII lower-cased); nothing otherwise. Never fails.
[[nodiscard]] std::optional<ProviderPreset> provider_preset_for_address(std::string_view address);

}  // namespace larkspine::mail
