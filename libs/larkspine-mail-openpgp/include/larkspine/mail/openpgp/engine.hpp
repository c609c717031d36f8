#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>
#include <larkspine/mail/openpgp/contacts.hpp>

namespace larkspine::mail::openpgp {

// Gives the identity with its secret keys open, from the identity as
// installed (whose secret keys may still be encrypted).
using IdentityUnlocker = std::function<Result<Certificate>(const Certificate& identity)>;

// One per account and command; built from the key store, never cached.
struct AccountPgpEngine {
  std::optional<Certificate> identity;
  // Set when the installed identity's secret keys are still encrypted: asked
  // only when a decryption or a signature needs them.
  IdentityUnlocker unlock_identity;
  std::optional<MailboxAddress> own_address;
  ContactMap contacts;
  bool autocrypt_enabled = true;
  bool wkd_enabled = false;
  PreferEncrypt prefer_encrypt = PreferEncrypt::NoPreference;
};

// Installs the account's own certificate and address. Its secret keys may still be
// encrypted; then the engine needs an unlocker (below) to decrypt or sign.
void set_engine_identity(AccountPgpEngine& engine, Certificate identity, MailboxAddress own_address);

// The identity as a decryption or a signature needs it: through the engine's
// unlocker when it has one, else as installed. Without an identity: PolicyViolation.
[[nodiscard]] Result<Certificate> identity_with_open_secrets(const AccountPgpEngine& engine);

// Ed25519 primary (certify, sign), one Cv25519 encryption subkey, no expiry, no passphrase.
[[nodiscard]] Result<std::string> generate_account_key(AccountPgpEngine& engine, MailboxAddress own_address);

// Contact keys.
[[nodiscard]] KeyChangeView observe_contact_key(AccountPgpEngine& engine, const MailboxAddress& address,
                                                const Certificate& certificate, const std::string& fingerprint,
                                                KeySource source, PreferEncrypt prefer_encrypt, std::uint64_t now);
void insert_contact_key(AccountPgpEngine& engine, const MailboxAddress& address, const Certificate& certificate,
                        PeerTrust trust, KeySource source, std::uint64_t first_seen, PreferEncrypt prefer_encrypt);
[[nodiscard]] std::vector<KnownCertificate> list_contact_keys(const AccountPgpEngine& engine);
[[nodiscard]] std::optional<KeyCandidate> best_recipient_key(std::span<const KeyCandidate> candidates,
                                                             bool autocrypt_enabled, bool wkd_enabled);

}  // namespace larkspine::mail::openpgp
