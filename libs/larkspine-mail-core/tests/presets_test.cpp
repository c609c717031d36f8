/*
 * Checks the built-in table of mail provider presets and the lookup that finds a row from an
 * address. The lookup reduces an address to a normalised domain and needs an exact match with a
 * row. One test walks the whole table for rules that hold across rows, the others compare chosen
 * rows word for word. A new or reworded row therefore usually needs a change here as well.
 */
#include "larkspine/mail/core/presets.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace larkspine::mail {
namespace {

TEST(ProviderPresetLookup, NormalisesTheDomain) {
  const std::vector<std::pair<std::string, std::string_view>> found = {
      {"  Ada.Lovelace@GMAIL.COM.  ", "gmail.com"},
      {"ada@gmail.com...", "gmail.com"},
      {"\u3000ada@ \u00a0gmail.com\t", "gmail.com"},
      {"a@b@Outlook.com", "outlook.com"},
      {"@fastmail.fm", "fastmail.fm"},
  };
  for (const auto& [address, domain] : found) {
    auto preset = provider_preset_for_address(address);
    ASSERT_TRUE(preset) << address;
    EXPECT_EQ(preset->domain, domain) << address;
  }
  // Refused are addresses without an @, domains with nothing left after trimming, and subdomains
  // or shortened names, as only whole domains match. In the last one, dropping the dot leaves
  // "gmail.com " with a space, which is not trimmed a second time.
  for (const char* address : {"gmail.com", "ada@", "ada@...", "ada@ . ", "ada@mail.gmail.com", "ada@gmail.co",
                              "ada@gmail.com@example.org", "ada@gmail.com ."}) {
    EXPECT_FALSE(provider_preset_for_address(address)) << address;
  }
  EXPECT_EQ(provider_preset_for_address("ada@googlemail.com")->label, "Google Workspace / Gmail");
}

TEST(ProviderPresets, TableShape) {
  const auto presets = provider_presets();
  // An exact count, so adding or removing a row means changing this number.
  ASSERT_EQ(presets.size(), 20u);
  std::set<std::string_view> domains;
  std::size_t microsoft_rows = 0;
  for (const ProviderPreset& preset : presets) {
    // insert reports false in `second` for a domain already present, which catches duplicate rows.
    EXPECT_TRUE(domains.insert(preset.domain).second) << preset.domain;
    // Each row must be reachable through its own domain, so domains have to be stored in the form
    // the lookup normalises to, in lower case and without a trailing dot.
    EXPECT_EQ(provider_preset_for_address("someone@" + std::string(preset.domain))->domain, preset.domain);
    // A row has both servers or neither; the checks after the `continue` rely on this when they
    // read smtp having tested only imap.
    EXPECT_EQ(preset.imap.has_value(), preset.smtp.has_value()) << preset.domain;
    EXPECT_EQ(preset_offers_mailbox(preset), !preset.no_mailbox) << preset.domain;
    if (!preset.imap) continue;
    EXPECT_EQ(preset.imap->port, 993);
    EXPECT_EQ(preset.imap->tls, TlsMode::Implicit);
    // Microsoft rows submit on port 587 and must upgrade with STARTTLS, while the others use TLS
    // from the start on 465.
    if (preset.provider_type == ProviderType::Microsoft365) {
      ++microsoft_rows;
      EXPECT_EQ(preset.smtp->port, 587) << preset.domain;
      EXPECT_EQ(preset.smtp->tls, TlsMode::StartTlsRequired) << preset.domain;
      EXPECT_EQ(preset.credential_kind, CredentialKind::AppPasswordSubjectToTenantPolicy);
    } else {
      EXPECT_EQ(preset.smtp->port, 465) << preset.domain;
      EXPECT_EQ(preset.smtp->tls, TlsMode::Implicit) << preset.domain;
    }
  }
  // Makes sure the Microsoft branch above really ran, while leaving room for more such rows.
  EXPECT_GE(microsoft_rows, 6u);
}

// The outside providers' rows with their texts as written.
TEST(ProviderPresets, OutsideProviderRows) {
  // Expected values are written out here instead of being taken from the table, so an accidental
  // edit there shows up as a difference.
  struct Row {
    const char* address;
    const char* label;
    const char* note;
    ProviderType type;
    CredentialKind credential;
    std::uint16_t smtp_port;
  };
  // Notes used by several rows are held once, as domains of the same provider must show the same
  // text.
  const char* google_note =
      "Google needs an app password, not your normal Google password. Create one at https://myaccount.google.com "
      "under Security, then paste it here.";
  const char* microsoft_note =
      "Microsoft needs an app password, and some organisations switch password sign-in off entirely. If it is "
      "refused, your administrator has to re-enable it.";
  const char* fastmail_note =
      "Fastmail needs an app password created in your Fastmail settings, not your account password.";
  const Row rows[] = {
      {"a@gmail.com", "Google Workspace / Gmail", google_note, ProviderType::Gmail, CredentialKind::AppPassword, 465},
      {"a@googlemail.com", "Google Workspace / Gmail", google_note, ProviderType::Gmail, CredentialKind::AppPassword,
       465},
      {"a@ionos.co.uk", "IONOS", "Use the mailbox password you set in the IONOS control panel.",
       ProviderType::GenericImap, CredentialKind::MailboxPassword, 465},
      {"a@outlook.com", "Microsoft 365 / Outlook", microsoft_note, ProviderType::Microsoft365,
       CredentialKind::AppPasswordSubjectToTenantPolicy, 587},
      {"a@hotmail.com", "Microsoft 365 / Outlook", microsoft_note, ProviderType::Microsoft365,
       CredentialKind::AppPasswordSubjectToTenantPolicy, 587},
      {"a@fastmail.com", "Fastmail", fastmail_note, ProviderType::Fastmail, CredentialKind::AppPassword, 465},
  };
  for (const Row& row : rows) {
    const auto preset = provider_preset_for_address(row.address);
    ASSERT_TRUE(preset) << row.address;
    EXPECT_EQ(preset->label, row.label) << row.address;
    EXPECT_EQ(preset->note, row.note) << row.address;
    EXPECT_EQ(preset->provider_type, row.type) << row.address;
    EXPECT_EQ(preset->credential_kind, row.credential) << row.address;
    // Stops the test before the port is read through an empty optional.
    ASSERT_TRUE(preset->smtp) << row.address;
    EXPECT_EQ(preset->smtp->port, row.smtp_port) << row.address;
    EXPECT_TRUE(preset_offers_mailbox(*preset)) << row.address;
  }
}

TEST(ProviderPresets, ForwardingOnlyRowOffersNoMailbox) {
  std::size_t forwarding_rows = 0;
  for (const ProviderPreset& preset : provider_presets()) {
    // The row is found by its label, so renaming it makes the loop skip it and the count at the
    // end fail.
    if (preset.label != "Forwarding only") continue;
    ++forwarding_rows;
    EXPECT_EQ(preset.note,
              "This domain forwards its mail to another mailbox and stores nothing itself, so there is no account "
              "here to sign in to. Add the mailbox the mail is forwarded to instead.");
    EXPECT_FALSE(preset.imap);
    EXPECT_FALSE(preset.smtp);
    EXPECT_TRUE(preset.no_mailbox);
    EXPECT_FALSE(preset_offers_mailbox(preset));
    // Type and credential kind still hold general values although there is nothing to sign in to;
    // callers have to ask preset_offers_mailbox instead of judging by these.
    EXPECT_EQ(preset.provider_type, ProviderType::GenericImap);
    EXPECT_EQ(preset.credential_kind, CredentialKind::MailboxPassword);
  }
  // Without this count the test would pass on a table that has no such row.
  EXPECT_EQ(forwarding_rows, 1u);
}

}  // namespace
}  // namespace larkspine::mail
