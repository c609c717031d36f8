/*
 * Turns a CryptoError into readable text by its kind, appending the detail only for the two kinds
 * that carry one, as in "invalid parameter: salt too short".
 */
#include "larkspine/crypto/error.hpp"

namespace larkspine::crypto {

std::string format_crypto_error(const CryptoError& error) {
  switch (error.kind) {
    case CryptoErrorKind::KeyDerivation:
      return "key derivation failed";
    case CryptoErrorKind::Encryption:
      return "encryption failed";
    case CryptoErrorKind::Decryption:
      return "decryption failed: wrong key or tampered data";
    case CryptoErrorKind::InvalidFormat:
      return "invalid crypto data format: " + error.detail;
    case CryptoErrorKind::InvalidParameter:
      return "invalid parameter: " + error.detail;
  }
  // Reached only if the kind holds no declared enumerator.
  return "unknown crypto error";
}

}  // namespace larkspine::crypto
