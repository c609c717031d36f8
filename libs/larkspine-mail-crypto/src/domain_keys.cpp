/*
 * Derives separate keys for the areas of the mail store from one input key, using HKDF with a
 * fixed label per domain. domain_label picks the label, derive_domain_key turns key and label into
 * a new key, and derive_fingerprint_key runs that step twice. The functions keep no state, so the
 * same key and label give the same result each time. The labels must stay as they are: a changed
 * character yields another key, and data sealed under the old one no longer opens.
 */
#include "larkspine/mail/crypto/domain_keys.hpp"

#include <cassert>
#include <string>

#include "labels.hpp"
#include "larkspine/crypto/hkdf.hpp"

namespace larkspine::mail::crypto {
namespace {

// Only a view of the text's bytes, so the text has to outlive its use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// "larkspine/v1/key/" is the shared 17-byte prefix.
constexpr std::string_view kDatabase = "larkspine/v1/key/database";
constexpr std::string_view kMessageContent = "larkspine/v1/key/message-content";
constexpr std::string_view kAttachments = "larkspine/v1/key/attachments";
constexpr std::string_view kDrafts = "larkspine/v1/key/drafts";
constexpr std::string_view kContacts = "larkspine/v1/key/contacts";
constexpr std::string_view kKeyMaterial = "larkspine/v1/key/key-material";
constexpr std::string_view kSearchIndex = "larkspine/v1/key/search-index";
constexpr std::string_view kAudit = "larkspine/v1/key/audit";
constexpr std::string_view kConfiguration = "larkspine/v1/key/configuration";

// Guards against a label that changes its length by accident: "database" has 8 characters, and
// with the 17 of the prefix that makes 25.
static_assert(kDatabase.size() == 25 && kMessageContent.size() == 32 && kAttachments.size() == 28);
static_assert(kDrafts.size() == 23 && kContacts.size() == 25 && kKeyMaterial.size() == 29);
static_assert(kSearchIndex.size() == 29 && kAudit.size() == 22 && kConfiguration.size() == 30);

}  // namespace

std::string_view domain_label(KeyDomain domain) {
  // There is no default case, so a compiler can warn when a new domain is added without a label.
  switch (domain) {
    case KeyDomain::Database:
      return kDatabase;
    case KeyDomain::MessageContent:
      return kMessageContent;
    case KeyDomain::Attachments:
      return kAttachments;
    case KeyDomain::Drafts:
      return kDrafts;
    case KeyDomain::Contacts:
      return kContacts;
    case KeyDomain::KeyMaterial:
      return kKeyMaterial;
    case KeyDomain::SearchIndex:
      return kSearchIndex;
    case KeyDomain::Audit:
      return kAudit;
    case KeyDomain::Configuration:
      return kConfiguration;
  }
  assert(false && "unknown key domain");
  return kDatabase;
}

SecretKey derive_domain_key(KeyView key, std::string_view label) {
  return ::larkspine::crypto::hkdf_sha256_key(key, bytes_of(label));
}

SecretKey derive_domain_key(KeyView key, KeyDomain domain) { return derive_domain_key(key, domain_label(domain)); }

SecretKey derive_fingerprint_key(KeyView master_key, KeyDomain domain) {
  assert(domain != KeyDomain::Database && "the database domain has no fingerprint key");
  const std::string_view label = domain_label(domain);
  // Step one gives the domain's own key. Step two uses that key as input, with the suffixed label,
  // so the fingerprint key differs from the key that seals the domain's data.
  const SecretKey domain_key = derive_domain_key(master_key, label);
  // Label and suffix are public constants; only the derived keys are secret.
  const std::string fingerprint_label = std::string(label) + std::string(labels::kFingerprintSuffix);
  return derive_domain_key(domain_key.view(), fingerprint_label);
}

}  // namespace larkspine::mail::crypto
