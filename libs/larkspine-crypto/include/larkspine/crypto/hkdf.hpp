#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "larkspine/crypto/error.hpp"
#include "larkspine/crypto/secret_bytes.hpp"

namespace larkspine::crypto {

// HMAC-SHA256 with a key of any length. Cannot fail.
[[nodiscard]] SecretKey hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// RFC 5869 HKDF-SHA256; an empty salt means HashLen zero bytes. At most 255 * 32 bytes.
[[nodiscard]] CryptoResult<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> ikm,
                                                    std::span<const std::uint8_t> info, std::size_t length);

// HKDF-SHA256 without salt and with 32 bytes of output: the one key derivation of the
// system. PRK = HMAC(32 zero bytes, ikm); result = HMAC(PRK, info || 0x01).
[[nodiscard]] SecretKey hkdf_sha256_key(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info);

}  // namespace larkspine::crypto
