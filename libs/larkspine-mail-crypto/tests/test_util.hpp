/*
 * Helpers for the crypto tests: lower-case hex output for comparing bytes with pinned text, and a
 * fixed key for reproducible results.
 */
#pragma once

#include <array>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>

#include "larkspine/crypto/secret_bytes.hpp"

namespace larkspine::mail::crypto::testing {

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High half first: 0xe9 gives 'e', then '9', so 32 bytes become 64 digits.
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// 00 01 02 ... 1f
inline ::larkspine::crypto::SecretKey counting_key() {
  std::array<std::uint8_t, 32> bytes{};
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return ::larkspine::crypto::SecretKey(bytes);
}

}  // namespace larkspine::mail::crypto::testing
