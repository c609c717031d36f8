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
  for (const char* address : {"gmail.com", "ada@", "ada@...", "ada@ . ", "ada@mail.gmail.com", "ada@gmail.co",
                              "ada@gmail.com@example.org", "ada@gmail.com ."}) {
    EXPECT_FALSE(provider_preset_for_address(address)) << address;
  }
  EXPECT_EQ(provider_preset_for_address("ada@googlemail.com")->label, "Google Workspace / Gmail");
}

TEST(ProviderPresets, TableShape) {
  const auto presets = provider_presets();
  ASSERT_EQ(presets.size(), 20u);
  std::set<std::string_view> domains;
  std::size_t microsoft_rows = 0;
  for (const ProviderPreset& preset : presets) {
    EXPECT_TRUE(domains.insert(preset.domain).second) << preset.domain;
    EXPECT_EQ(provider_preset_for_address("someone@" + std::string(preset.domain))->domain, preset.domain);
    EXPECT_EQ(preset.imap.has_value(), preset.smtp.has_value()) << preset.domain;
    EXPECT_EQ(preset_offers_mailbox(preset), !preset.no_mailbox) << preset.domain;
    if (!preset.imap) continue;
    EXPECT_EQ(preset.imap->port, 993);
    EXPECT_EQ(preset.imap->tls, TlsMode::Implicit);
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
  EXPECT_GE(microsoft_rows, 6u);
}

TEST(ProviderPresets, ForwardingOnlyRowOffersNoMailbox) {
  std::size_t forwarding_rows = 0;
  for (const ProviderPreset& preset : provider_presets()) {
    if (preset.label != "Forwarding only") continue;
    ++forwarding_rows;
    EXPECT_FALSE(preset.imap);
    EXPECT_FALSE(preset.smtp);
    EXPECT_TRUE(preset.no_mailbox);
    EXPECT_FALSE(preset_offers_mailbox(preset));
    EXPECT_EQ(preset.provider_type, ProviderType::GenericImap);
    EXPECT_EQ(preset.credential_kind, CredentialKind::MailboxPassword);
  }
  EXPECT_EQ(forwarding_rows, 1u);
}

}  // namespace
}  // namespace larkspine::mail
