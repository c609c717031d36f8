#pragma once

// Producing OpenPGP output: armoured detached signatures and armoured encrypted messages
// (SEIPD v1 with MDC, no compression, never AEAD packets).

#include <cstdint>
#include <span>
#include <string>

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>

namespace larkspine::mail::openpgp {

struct ArmoredSignature {
  std::string armored;
  int hash_algorithm = 0;  // OpenPGP identifier, read back from the first signature packet
};

[[nodiscard]] Result<ArmoredSignature> sign_detached_armored(const SigningKeyPair& signer,
                                                             std::span<const std::uint8_t> payload, ReferenceTime time);

// One recipient: a certificate and the fingerprint of the key chosen to encrypt to it.
struct EncryptionTarget {
  const Certificate* certificate;
  std::string key_fingerprint;
};

[[nodiscard]] Result<std::string> encrypt_armored(std::span<const std::uint8_t> plaintext,
                                                  std::span<const EncryptionTarget> targets,
                                                  const SigningKeyPair* signer, ReferenceTime time);

}  // namespace larkspine::mail::openpgp
