#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace larkspine::crypto {

enum class CryptoErrorKind {
  KeyDerivation,
  Encryption,
  Decryption,
  InvalidFormat,
  InvalidParameter,
};

// The error of sealing, opening and key derivation; callers map it to their own MailError.
struct CryptoError {
  CryptoErrorKind kind;
  std::string detail;  // payload of InvalidFormat and InvalidParameter, empty otherwise

  static CryptoError key_derivation() { return {CryptoErrorKind::KeyDerivation, {}}; }
  static CryptoError encryption() { return {CryptoErrorKind::Encryption, {}}; }
  static CryptoError decryption() { return {CryptoErrorKind::Decryption, {}}; }
  static CryptoError invalid_format(std::string_view detail) {
    return {CryptoErrorKind::InvalidFormat, std::string(detail)};
  }
  static CryptoError invalid_parameter(std::string_view detail) {
    return {CryptoErrorKind::InvalidParameter, std::string(detail)};
  }

  bool operator==(const CryptoError&) const = default;
};

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

[[nodiscard]] std::string format_crypto_error(const CryptoError& error);

}  // namespace larkspine::crypto
