/*
 * Computes keyed BLAKE3 hashes, either of plain input or as a hexadecimal fingerprint bound to a
 * record context. For a fingerprint, AadHasher starts with the key and the format label, then
 * takes name and value pairs, each part preceded by its length. Names, order and framing all enter
 * the hash, so changing any of them changes the fingerprints, and stored ones no longer match.
 */
#include "larkspine/mail/crypto/fingerprint.hpp"

#include <blake3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "labels.hpp"
#include "larkspine/crypto/aad.hpp"

namespace larkspine::mail::crypto {
namespace {

// Feeds the associated-data encoding straight into the hasher, so that a long
// value is not copied into one buffer first.
class AadHasher {
 public:
  // BLAKE3 reads exactly 32 key bytes from this pointer. The format label goes in first and,
  // unlike the fields, without a length.
  explicit AadHasher(KeyView key) {
    blake3_hasher_init_keyed(&hasher_, key.data());
    blake3_hasher_update(&hasher_, ::larkspine::crypto::kVaultFormatLabel.data(),
                         ::larkspine::crypto::kVaultFormatLabel.size());
  }
  // A copy would put the key words in a second place in memory.
  AadHasher(const AadHasher&) = delete;
  AadHasher& operator=(const AadHasher&) = delete;
  // The state holds the key words.
  ~AadHasher() { ::larkspine::crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(&hasher_), sizeof hasher_)); }

  void pair(std::string_view key, std::string_view value) {
    field(key);
    field(value);
  }

  std::array<std::uint8_t, 32> finish() const {
    std::array<std::uint8_t, 32> out{};
    blake3_hasher_finalize(&hasher_, out.data(), out.size());
    return out;
  }

 private:
  void field(std::string_view bytes) {
    // The prefix has 32 bits. Cutting a longer size down to fit would give inputs of different
    // lengths the same prefix, so the process stops instead.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
      std::fputs("fingerprint input longer than 4 GiB\n", stderr);
      std::abort();
    }
    const auto length = static_cast<std::uint32_t>(bytes.size());
    // The length is written with its low byte first on any machine: 300 becomes 2C 01 00 00. It
    // keeps neighbouring fields apart, so "ab" and "c" do not hash like "a" and "bc".
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    blake3_hasher_update(&hasher_, prefix, sizeof prefix);
    blake3_hasher_update(&hasher_, bytes.data(), bytes.size());
  }

  blake3_hasher hasher_;
};

}  // namespace

std::string keyed_fingerprint(KeyView fingerprint_key, const RecordContext& context,
                              std::span<const std::uint8_t> value) {
  const std::string scope = context.record_id.to_string();
  AadHasher hasher(fingerprint_key);
  // The order of the pairs is part of the format, with the value last.
  hasher.pair(labels::kProductKey, labels::kRecordProduct);
  hasher.pair(labels::kKindKey, context.kind);
  hasher.pair(labels::kScopeKey, scope);
  hasher.pair(labels::kFieldKey, context.field);
  hasher.pair(labels::kValueKey, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  const auto digest = hasher.finish();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Two digits per byte, high half first: 0xA7 becomes "a7", and 32 bytes fill the 64 places.
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

// Adds no label, context or lengths, so its result differs in form and content from a fingerprint
// of the same bytes.
std::array<std::uint8_t, 32> keyed_blake3(KeyView key, std::span<const std::uint8_t> input) {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, input.data(), input.size());
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  ::larkspine::crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(&hasher), sizeof hasher));
  return out;
}

// Passes the text on as bytes, so both overloads give the same fingerprint for the same content.
std::string keyed_fingerprint(KeyView fingerprint_key, const RecordContext& context, std::string_view value) {
  return keyed_fingerprint(fingerprint_key, context,
                           std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

}  // namespace larkspine::mail::crypto
