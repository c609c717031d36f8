#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/openpgp/secure_bytes.hpp>

namespace larkspine::mail::openpgp {

// Every key, signature and liveness check is judged at such a point in time.
using ReferenceTime = std::chrono::sys_seconds;

[[nodiscard]] ReferenceTime reference_now();

// A transferable public key in binary packet form, optionally carrying secret key material
// (each secret either unencrypted or encrypted under a passphrase).
class Certificate {
 public:
  Certificate(SecureBytes packets, std::string fingerprint, bool has_secret)
      : packets_(std::move(packets)), fingerprint_(std::move(fingerprint)), has_secret_(has_secret) {}

  // Binary OpenPGP packets of the whole certificate.
  [[nodiscard]] const SecureBytes& packets() const { return packets_; }
  // Primary key fingerprint, upper-case hexadecimal without separators.
  [[nodiscard]] const std::string& fingerprint() const { return fingerprint_; }
  [[nodiscard]] bool has_secret() const { return has_secret_; }

 private:
  SecureBytes packets_;
  std::string fingerprint_;
  bool has_secret_;
};

// The one algorithm policy: the library's standard rules with Symmetrically Encrypted Data
// (tag 9) refused at every time, plus our own floor for weak keys and ciphers.
struct OpenPgpPolicy {
  bool reject_symmetrically_encrypted_data = true;
  std::uint32_t min_rsa_dsa_elgamal_bits = 2048;
  bool reject_triple_des = true;
};
[[nodiscard]] OpenPgpPolicy openpgp_policy();

inline constexpr std::size_t kMaxKeyBlobBytes = 262144;
inline constexpr std::size_t kMaxUserIds = 64;
inline constexpr std::size_t kMaxSubkeys = 64;

[[nodiscard]] Result<void> check_import_size(std::span<const std::uint8_t> blob);
[[nodiscard]] Result<Certificate> import_certificate(std::span<const std::uint8_t> blob);
[[nodiscard]] Result<Certificate> import_private_key(std::span<const std::uint8_t> blob);

[[nodiscard]] Result<void> check_certificate_usable(const Certificate& cert, ReferenceTime time);

// One key of a certificate, as chosen for encryption.
struct SelectedKey {
  std::string fingerprint;  // of the key itself (primary or subkey)
  std::uint32_t creation = 0;
};
[[nodiscard]] Result<SelectedKey> select_encryption_key(const Certificate& cert, ReferenceTime time);

// A signing key and its unencrypted secret; the secret travels inside `certificate`.
struct SigningKeyPair {
  Certificate certificate;
  std::string key_fingerprint;
};
[[nodiscard]] Result<SigningKeyPair> select_signing_keypair(const Certificate& cert, ReferenceTime time);

[[nodiscard]] Result<Certificate> unlock_secret_keys(const Certificate& cert, std::span<const std::uint8_t> passphrase);

[[nodiscard]] Result<void> recheck_encryption_key(const Certificate& cert, std::string_view key_fingerprint,
                                                  ReferenceTime time);

// Binary (or armoured) serialisation; secret material only when asked for.
[[nodiscard]] Result<SecureBytes> serialize_certificate(const Certificate& cert, bool include_secret, bool armored);

// The certificate without any secret key material.
[[nodiscard]] Result<Certificate> public_part(const Certificate& cert);

}  // namespace larkspine::mail::openpgp
