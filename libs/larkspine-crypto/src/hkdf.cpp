/*
 * Derives keys with HMAC-SHA256, every path ending in hmac_parts. The HKDF functions first extract
 * a pseudorandom key from the input, then expand it with the info and a block counter. hkdf_sha256
 * chains as many blocks as the length asks for, while hkdf_sha256_key stops after the first and so
 * has no error to return.
 */
#include "larkspine/crypto/hkdf.hpp"

#include "larkspine/crypto/secret_bytes.hpp"

#include <algorithm>
#include <array>

#include "sodium_init.hpp"

namespace larkspine::crypto {
namespace {

constexpr std::size_t kHashBytes = crypto_auth_hmacsha256_BYTES;
// HMAC output is written straight into a SecretKey, so the two sizes must agree.
static_assert(kHashBytes == kKeyBytes);

// Streams the parts into one HMAC; the state holds key-derived pads and is wiped.
SecretKey hmac_parts(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  for (const auto& part : parts) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  SecretKey out;
  crypto_auth_hmacsha256_final(&state, out.writable().data());
  wipe(std::span(reinterpret_cast<std::uint8_t*>(&state), sizeof state));
  return out;
}

SecretKey hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  static constexpr std::array<std::uint8_t, kHashBytes> kZeroSalt{};
  return hmac_parts(salt.empty() ? std::span<const std::uint8_t>(kZeroSalt) : salt, {ikm});
}

}  // namespace

SecretKey hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  return hmac_parts(key, {message});
}

CryptoResult<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length) {
  // The block counter is one byte, which limits the output to 255 blocks, or 8160 bytes. At that
  // limit the loop ends before a wrapped counter is used.
  if (length > 255 * kHashBytes) return std::unexpected(CryptoError::invalid_parameter("hkdf output too long"));
  const SecretKey prk = hkdf_extract(salt, ikm);
  SecretBytes okm(length);
  SecretKey block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < length; ++counter) {
    const std::array<std::uint8_t, 1> counter_byte{counter};
    // The first block has no predecessor; later ones feed the previous block back in.
    const std::span<const std::uint8_t> previous =
        counter == 1 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(block.view());
    block = hmac_parts(prk.view(), {previous, info, counter_byte});
    // The last block may be cut: a length of 42 takes 32 bytes, then 10. A length of zero skips
    // the loop and returns an empty buffer.
    const std::size_t take = std::min(kHashBytes, length - done);
    std::copy_n(block.data(), take, okm.data() + done);
    done += take;
  }
  return okm;
}

SecretKey hkdf_sha256_key(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info) {
  const SecretKey prk = hkdf_extract({}, ikm);
  // Gives the same bytes as hkdf_sha256 with an empty salt and length 32.
  static constexpr std::array<std::uint8_t, 1> kFirstBlock{0x01};
  return hmac_parts(prk.view(), {info, kFirstBlock});
}

}  // namespace larkspine::crypto
