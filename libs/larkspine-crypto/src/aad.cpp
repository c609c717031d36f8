/*
 * Builds associated data in two passes: encode_aad first adds up the exact size, then put_field
 * writes each length and its bytes through an advancing cursor. The length prefixes keep field
 * borders distinct, so ("ab", "c") and ("a", "bc") encode differently. The cursor is not
 * bounds-checked, so the sum and the writes must change together.
 */
#include "larkspine/crypto/aad.hpp"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace larkspine::crypto {
namespace {

std::uint8_t* put_u32le(std::uint8_t* out, std::uint32_t value) {
  // Shifts fix the byte order on every host: 258 becomes 02 01 00 00.
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
  out[2] = static_cast<std::uint8_t>(value >> 16);
  out[3] = static_cast<std::uint8_t>(value >> 24);
  return out + 4;
}

std::uint8_t* put_field(std::uint8_t* out, std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    // No caller comes near 4 GiB; a wrapped length would make the encoding ambiguous.
    std::fputs("associated-data field longer than 4 GiB\n", stderr);
    std::abort();
  }
  out = put_u32le(out, static_cast<std::uint32_t>(bytes.size()));
  // An empty view may hold a null pointer, which memcpy must not receive.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

}  // namespace

std::vector<std::uint8_t> encode_aad(std::span<const AadPair> pairs) {
  assert(!pairs.empty() && "associated data needs at least one pair");
  std::size_t total = kVaultFormatLabel.size();
  // The 8 covers two four-byte length prefixes.
  for (const AadPair& pair : pairs) total += 8 + pair.key.size() + pair.value.size();
  std::vector<std::uint8_t> out(total);
  std::uint8_t* cursor = out.data();
  std::memcpy(cursor, kVaultFormatLabel.data(), kVaultFormatLabel.size());
  cursor += kVaultFormatLabel.size();
  for (const AadPair& pair : pairs) {
    cursor = put_field(cursor, pair.key);
    cursor = put_field(cursor, pair.value);
  }
  return out;
}

}  // namespace larkspine::crypto
