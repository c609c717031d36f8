/*
 * Maps the domain of an email address to ready-made server settings and sign-in advice. The data
 * is a fixed table built at compile time, in which small builder functions give domains of the
 * same provider the same label, note, endpoints and credential kind. A lookup normalises the
 * address and compares its domain with the table. Some entries have no mailbox behind them and
 * carry only a note, so preset_offers_mailbox should be asked before the endpoints are used.
 */
#include "larkspine/mail/core/presets.hpp"

#include <array>
#include <string>

#include "larkspine/mail/core/text.hpp"

namespace larkspine::mail {
namespace {

constexpr std::string_view kGoogleLabel = "Google Workspace / Gmail";
constexpr std::string_view kGoogleNote =
    "Google needs an app password, not your normal Google password. Create one at https://myaccount.google.com "
    "under Security, then paste it here.";
constexpr PresetEndpoint kGoogleImap{"imap.gmail.com", 993, TlsMode::Implicit};
constexpr PresetEndpoint kGoogleSmtp{"smtp.gmail.com", 465, TlsMode::Implicit};

constexpr std::string_view kIonosLabel = "IONOS";
constexpr std::string_view kIonosNote = "Use the mailbox password you set in the IONOS control panel.";
constexpr PresetEndpoint kIonosImap{"imap.ionos.co.uk", 993, TlsMode::Implicit};
constexpr PresetEndpoint kIonosSmtp{"smtp.ionos.co.uk", 465, TlsMode::Implicit};

constexpr std::string_view kMicrosoftLabel = "Microsoft 365 / Outlook";
constexpr std::string_view kMicrosoftNote =
    "Microsoft needs an app password, and some organisations switch password sign-in off entirely. If it is "
    "refused, your administrator has to re-enable it.";
constexpr PresetEndpoint kMicrosoftImap{"outlook.office365.com", 993, TlsMode::Implicit};
// Port and TLS mode belong together: a connection on 587 starts in plain text and is upgraded by
// STARTTLS, while on 465 TLS begins with the first byte.
constexpr PresetEndpoint kMicrosoftSmtp{"smtp.office365.com", 587, TlsMode::StartTlsRequired};

constexpr std::string_view kFastmailLabel = "Fastmail";
constexpr std::string_view kFastmailNote =
    "Fastmail needs an app password created in your Fastmail settings, not your account password.";
constexpr PresetEndpoint kFastmailImap{"imap.fastmail.com", 993, TlsMode::Implicit};
constexpr PresetEndpoint kFastmailSmtp{"smtp.fastmail.com", 465, TlsMode::Implicit};

constexpr std::string_view kForwardingLabel = "Forwarding only";
constexpr std::string_view kForwardingNote =
    "This domain forwards its mail to another mailbox and stores nothing itself, so there is no account here to "
    "sign in to. Add the mailbox the mail is forwarded to instead.";

constexpr ProviderPreset google(std::string_view domain) {
  // The braces fill ProviderPreset by position, so reordering its members means changing each
  // builder and the hand-written table entry.
  return {domain, kGoogleLabel, kGoogleNote, kGoogleImap, kGoogleSmtp, ProviderType::Gmail, CredentialKind::AppPassword,
          false};
}
constexpr ProviderPreset ionos(std::string_view domain) {
  return {domain,
          kIonosLabel,
          kIonosNote,
          kIonosImap,
          kIonosSmtp,
          ProviderType::GenericImap,
          CredentialKind::MailboxPassword,
          false};
}
constexpr ProviderPreset microsoft(std::string_view domain) {
  return {domain,
          kMicrosoftLabel,
          kMicrosoftNote,
          kMicrosoftImap,
          kMicrosoftSmtp,
          ProviderType::Microsoft365,
          CredentialKind::AppPasswordSubjectToTenantPolicy,
          false};
}
constexpr ProviderPreset fastmail(std::string_view domain) {
  return {domain,
          kFastmailLabel,
          kFastmailNote,
          kFastmailImap,
          kFastmailSmtp,
          ProviderType::Fastmail,
          CredentialKind::AppPassword,
          false};
}
// Has no endpoints and sets the no-mailbox flag. The provider type and credential kind are filled
// in because the struct has those members, but there is no server here to use them with.
constexpr ProviderPreset forwarding_only(std::string_view domain) {
  return {domain,
          kForwardingLabel,
          kForwardingNote,
          std::nullopt,
          std::nullopt,
          ProviderType::GenericImap,
          CredentialKind::MailboxPassword,
          true};
}

// Domains must be written in lower case, because a lookup lowers only the address it is given. The
// first match wins, so a repeated domain would never be reached. The length is spelled out and has
// to follow the number of entries; one entry too many does not compile.
constexpr std::array<ProviderPreset, 20> kPresets = {
    // Outside providers' own consumer domains.
    google("gmail.com"),
    google("googlemail.com"),
    ionos("ionos.co.uk"),
    microsoft("outlook.com"),
    microsoft("hotmail.com"),
    microsoft("live.com"),
    microsoft("msn.com"),
    microsoft("hotmail.co.uk"),
    microsoft("live.co.uk"),
    fastmail("fastmail.com"),
    fastmail("fastmail.fm"),
    // The maker's own domains, hosted by outside providers.
    google("larkspine.com"),
    google("larkspine.net"),
    microsoft("larkspine.org"),
    microsoft("larkspine.co.uk"),
    fastmail("larkspine.io"),
    fastmail("larkspine.dev"),
    ionos("larkspine.app"),
    forwarding_only("larkspine.email"),
    // A retired domain: no mailbox, the note points at the address to use.
    {"quillpost.com", "Quillpost", "Quillpost addresses are no longer in use. Add your larkspine.com address instead.",
     std::nullopt, std::nullopt, ProviderType::GenericImap, CredentialKind::MailboxPassword, true},
};

}  // namespace

std::string_view credential_kind_name(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::MailboxPassword:
      return "MailboxPassword";
    case CredentialKind::AppPassword:
      return "AppPassword";
    case CredentialKind::AppPasswordSubjectToTenantPolicy:
      return "AppPasswordSubjectToTenantPolicy";
  }
  // Reached only for a value outside the enumeration.
  return "MailboxPassword";
}

bool preset_offers_mailbox(const ProviderPreset& preset) {
  // Either a missing endpoint or the flag is enough to rule the mailbox out.
  return preset.imap.has_value() && preset.smtp.has_value() && !preset.no_mailbox;
}

std::span<const ProviderPreset> provider_presets() { return kPresets; }

std::optional<ProviderPreset> provider_preset_for_address(std::string_view address) {
  address = trim_white_space(address);
  // The last @ is used, since a quoted local part may contain one itself.
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view domain = trim_white_space(address.substr(at + 1));
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  // Catches an address that ends in @ or has only dots after it.
  if (domain.empty()) return std::nullopt;
  const std::string lowered = to_ascii_lower(domain);
  for (const ProviderPreset& preset : kPresets) {
    if (preset.domain == lowered) return preset;
  }
  return std::nullopt;
}

}  // namespace larkspine::mail
