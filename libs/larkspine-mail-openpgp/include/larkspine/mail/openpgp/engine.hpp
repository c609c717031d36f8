#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>
#include <larkspine/mail/openpgp/contacts.hpp>

namespace larkspine::mail::openpgp {

// One per account and command; built from the key store, never cached.
struct AccountPgpEngine {
  std::optional<Certificate> identity;
  std::optional<MailboxAddress> own_address;
  ContactMap contacts;
  bool autocrypt_enabled = true;
  bool wkd_enabled = false;
  PreferEncrypt prefer_encrypt = PreferEncrypt::NoPreference;
};

// Installs the account's own certificate (secret keys unlocked) and address.
void set_engine_identity(AccountPgpEngine& engine, Certificate identity, MailboxAddress own_address);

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
