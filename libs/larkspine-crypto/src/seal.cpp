#include <cstring>

#include "larkspine/crypto/sealed_blob.hpp"
#include "sodium_init.hpp"

namespace larkspine::crypto {

static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

CryptoResult<SealedBlob> seal_blob(KeyView key, std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> plaintext) {
  ensure_sodium();
  if (plaintext.size() >= kMaxPlaintextBytes) return std::unexpected(CryptoError::encryption());
  SealedBlob blob;
  blob.v = 1;
  blob.n.resize(kNonceBytes);
  randombytes_buf(blob.n.data(), kNonceBytes);
  blob.ct.resize(plaintext.size() + kTagBytes);
  unsigned long long written = 0;
  // The key is used in place: no working copy to wipe.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(blob.ct.data(), &written, plaintext.data(), plaintext.size(),
                                                 aad.data(), aad.size(), nullptr, blob.n.data(), key.data()) != 0 ||
      written != blob.ct.size()) {
    return std::unexpected(CryptoError::encryption());
  }
  return blob;
}

CryptoResult<SecretBytes> open_blob(KeyView key, std::span<const std::uint8_t> aad, const SealedBlob& blob) {
  ensure_sodium();
  if (blob.n.size() != kNonceBytes) return std::unexpected(CryptoError::invalid_format("bad nonce length"));
  if (blob.ct.size() < kTagBytes || blob.ct.size() - kTagBytes >= kMaxPlaintextBytes) {
    return std::unexpected(CryptoError::decryption());
  }
  SecretBytes plaintext = SecretBytes::uninitialized(blob.ct.size() - kTagBytes);
  unsigned long long written = 0;
  // libsodium checks the tag in constant time before it decrypts anything.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr, blob.ct.data(), blob.ct.size(),
                                                 aad.data(), aad.size(), blob.n.data(), key.data()) != 0 ||
      written != plaintext.size()) {
    return std::unexpected(CryptoError::decryption());
  }
  return plaintext;
}

}  // namespace larkspine::crypto
