/*
 * Converts between bytes, lower-case hex and text views for the crypto tests.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::crypto::testing {

// An odd last digit is dropped: "abc" gives only 0xab. A pair that starts with no hex digit makes
// std::stoul throw.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// Copies nothing, so the text must outlive the returned span.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace larkspine::crypto::testing
