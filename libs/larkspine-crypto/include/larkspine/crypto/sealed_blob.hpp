#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "larkspine/crypto/error.hpp"
#include "larkspine/crypto/secret_bytes.hpp"

namespace larkspine::crypto {

inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
// XChaCha20-Poly1305 refuses plaintexts of this many bytes or more.
inline constexpr std::uint64_t kMaxPlaintextBytes = (std::uint64_t{1} << 38) - 64;

// XChaCha20-Poly1305 output: version, nonce, ciphertext followed by the tag.
struct SealedBlob {
  std::uint8_t v = 1;
  std::vector<std::uint8_t> n;
  std::vector<std::uint8_t> ct;

  bool operator==(const SealedBlob&) const = default;
};

// Seals under a fresh random nonce, binding the AAD.
[[nodiscard]] CryptoResult<SealedBlob> seal_blob(KeyView key, std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext);

// Verifies the tag before anything is decrypted; nothing is returned on failure.
[[nodiscard]] CryptoResult<SecretBytes> open_blob(KeyView key, std::span<const std::uint8_t> aad,
                                                  const SealedBlob& blob);

// Compact {"v":..,"n":"..","ct":".."}.
[[nodiscard]] std::string sealed_blob_to_json(const SealedBlob& blob);
// Object (members in any order, unknown ones skipped) or [v, n, ct]; strict Base64.
[[nodiscard]] CryptoResult<SealedBlob> sealed_blob_from_json(std::string_view text);

// The same forms as JSON values, for records that embed a blob (key envelopes).
[[nodiscard]] nlohmann::ordered_json sealed_blob_to_json_value(const SealedBlob& blob);
[[nodiscard]] CryptoResult<SealedBlob> sealed_blob_from_json_value(const nlohmann::ordered_json& value);

// sealed_blob_to_json(seal_blob(key, aad, plaintext)), written into one
// buffer: the ciphertext is encrypted into the tail of its Base64 field and
// encoded over itself, so sealing a large value holds its sealed text and
// nothing beside it.
[[nodiscard]] CryptoResult<std::string> seal_blob_json(KeyView key, std::span<const std::uint8_t> aad,
                                                       std::span<const std::uint8_t> plaintext);
[[nodiscard]] CryptoResult<std::string> seal_blob_text(KeyView key, std::span<const std::uint8_t> aad,
                                                       std::string_view text);
// The opened bytes are checked to be UTF-8; they stay in a wiping buffer.
[[nodiscard]] CryptoResult<SecretBytes> open_blob_text(KeyView key, std::span<const std::uint8_t> aad,
                                                       std::string_view json_text);

}  // namespace larkspine::crypto
