/*
 * Seals and opens data with libsodium's XChaCha20-Poly1305. seal_blob returns nonce and ciphertext
 * as bytes, while seal_blob_json encrypts straight into the JSON text it returns; open_blob
 * reverses the first form. The ciphertext includes the tag, so it is kTagBytes longer than the
 * plaintext. The aad is not stored in the blob, so opening needs the same aad as sealing.
 */
#include <array>
#include <cstring>

#include "larkspine/crypto/sealed_blob.hpp"
#include "larkspine/mail/core/base64.hpp"
#include "sodium_init.hpp"

namespace larkspine::crypto {

// Key and nonce go to libsodium as bare pointers without a length, so a constant that disagreed
// would make it read past a buffer.
static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

CryptoResult<SealedBlob> seal_blob(KeyView key, std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> plaintext) {
  ensure_sodium();
  // The limit itself is already too large; open_blob applies the same bound to the size without
  // the tag.
  if (plaintext.size() >= kMaxPlaintextBytes) return std::unexpected(CryptoError::encryption());
  SealedBlob blob;
  blob.v = 1;
  blob.n.resize(kNonceBytes);
  // The nonce must not repeat under one key. At 24 bytes, random values make a repeat negligible,
  // so no counter has to be kept.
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

CryptoResult<std::string> seal_blob_json(KeyView key, std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> plaintext) {
  ensure_sodium();
  if (plaintext.size() >= kMaxPlaintextBytes) return std::unexpected(CryptoError::encryption());
  std::array<std::uint8_t, kNonceBytes> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  // The layout sealed_blob_to_json writes for version 1.
  std::string out = "{\"v\":1,\"n\":\"";
  mail::append_base64(out, nonce);
  out += "\",\"ct\":\"";
  const std::size_t ct_size = plaintext.size() + kTagBytes;
  const std::size_t field_at = out.size();
  const std::size_t field_size = mail::base64_encoded_size(ct_size);
  // The 2 is for the closing quote and brace. This resize may move the string, so it has to come
  // before the pointer into it is taken.
  out.resize(field_at + field_size + 2);
  out[out.size() - 2] = '"';
  out[out.size() - 1] = '}';
  // The raw ciphertext sits at the end of its Base64 field, so encoding from the front does not
  // overwrite bytes still to be read. For 32 bytes of plaintext, ct_size is 48 and the field 64,
  // so it starts 16 characters in.
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + field_at + (field_size - ct_size));
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(ct, &written, plaintext.data(), plaintext.size(), aad.data(),
                                                 aad.size(), nullptr, nonce.data(), key.data()) != 0 ||
      written != ct_size) {
    return std::unexpected(CryptoError::encryption());
  }
  mail::base64_encode_tail_in_place(std::span(out.data() + field_at, field_size), ct_size);
  return out;
}

CryptoResult<SecretBytes> open_blob(KeyView key, std::span<const std::uint8_t> aad, const SealedBlob& blob) {
  ensure_sodium();
  if (blob.n.size() != kNonceBytes) return std::unexpected(CryptoError::invalid_format("bad nonce length"));
  // The first test has to come first: with fewer bytes than a tag, the subtraction would wrap to a
  // huge size.
  if (blob.ct.size() < kTagBytes || blob.ct.size() - kTagBytes >= kMaxPlaintextBytes) {
    return std::unexpected(CryptoError::decryption());
  }
  SecretBytes plaintext = SecretBytes::uninitialized(blob.ct.size() - kTagBytes);
  unsigned long long written = 0;
  // libsodium checks the tag in constant time before it decrypts anything.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr, blob.ct.data(), blob.ct.size(),
                                                 aad.data(), aad.size(), blob.n.data(), key.data()) != 0 ||
      written != plaintext.size()) {
    // A wrong key, a different aad and altered ciphertext all end in this same error, so the
    // caller cannot tell them apart.
    return std::unexpected(CryptoError::decryption());
  }
  return plaintext;
}

}  // namespace larkspine::crypto
