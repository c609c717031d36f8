/*
 * Tests that each key domain has its own label and leads to its own keys. One table of domains
 * drives both the label checks and the distinctness check, while a fixed master key pins a few
 * derived values byte for byte.
 */
#include "larkspine/mail/crypto/domain_keys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "test_util.hpp"

namespace larkspine::mail::crypto {
namespace {

using testing::to_hex;

constexpr KeyDomain kAllDomains[] = {KeyDomain::Database,    KeyDomain::MessageContent, KeyDomain::Attachments,
                                     KeyDomain::Drafts,      KeyDomain::Contacts,       KeyDomain::KeyMaterial,
                                     KeyDomain::SearchIndex, KeyDomain::Audit,          KeyDomain::Configuration};

TEST(DomainKeys, LabelsShareOnePrefixAndHaveTheirLengths) {
  // Matched to kAllDomains by index, so a domain added there needs its length at the same position
  // here. The lengths include the 17-character prefix: Database has 17 + 8 = 25.
  const std::size_t lengths[] = {25, 32, 28, 23, 25, 29, 29, 22, 30};
  std::set<std::string_view> seen;
  const std::string_view prefix = domain_label(KeyDomain::Database).substr(0, 17);
  EXPECT_EQ(prefix.back(), '/');
  for (std::size_t i = 0; i < std::size(kAllDomains); ++i) {
    const std::string_view label = domain_label(kAllDomains[i]);
    EXPECT_EQ(label.size(), lengths[i]) << label;
    EXPECT_EQ(label.substr(0, 17), prefix) << label;
    // insert reports false for a label already in the set, which catches two domains sharing one.
    EXPECT_TRUE(seen.insert(label).second) << label;
  }
}

// Pinned outputs: a changed label or derivation would make every stored value unreadable.
TEST(DomainKeys, PinnedValues) {
  // A fixed master key keeps the outputs reproducible; a random one could not be pinned.
  const SecretKey master = testing::counting_key();
  EXPECT_EQ(to_hex(derive_domain_key(master.view(), KeyDomain::Configuration).view()),
            "e6fda53c285d352d33de5c2d09067b767d7d03ccd47be19c0951a02d5ba548c3");
  EXPECT_EQ(to_hex(derive_domain_key(master.view(), KeyDomain::Database).view()),
            "83240ef264f9d2f79c114ac64f9c146ab242630e03948cb2de836355e441001f");
  EXPECT_EQ(to_hex(derive_fingerprint_key(master.view(), KeyDomain::MessageContent).view()),
            "1cea839c004a14c566dd4bfe35d6d4abca8b5af66f3a331eda3a3f2692251c29");
}

TEST(DomainKeys, FingerprintKeysDifferFromDomainKeys) {
  const SecretKey master = SecretKey::random();
  std::set<std::string> keys;
  for (KeyDomain domain : kAllDomains) {
    keys.insert(to_hex(derive_domain_key(master.view(), domain).view()));
    if (domain != KeyDomain::Database) keys.insert(to_hex(derive_fingerprint_key(master.view(), domain).view()));
  }
  // Equal keys would collapse in the set. Nine domain keys plus eight fingerprint keys, Database
  // being left out of the latter, make 17.
  EXPECT_EQ(keys.size(), 17u);
}

}  // namespace
}  // namespace larkspine::mail::crypto
