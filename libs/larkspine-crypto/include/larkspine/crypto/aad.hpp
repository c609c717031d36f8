#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace larkspine::crypto {

// Head of every associated-data string of the system.
inline constexpr std::string_view kVaultFormatLabel = "lsvault/1";
static_assert(kVaultFormatLabel.size() == 9);

// One (key, value) pair; both are byte strings.
struct AadPair {
  std::string_view key;
  std::string_view value;
};

// The canonical associated data: the format label, then for each pair in order
// u32le(key length), key, u32le(value length), value. Order matters.
[[nodiscard]] std::vector<std::uint8_t> encode_aad(std::span<const AadPair> pairs);

[[nodiscard]] inline std::vector<std::uint8_t> encode_aad(std::initializer_list<AadPair> pairs) {
  return encode_aad(std::span<const AadPair>(pairs.begin(), pairs.size()));
}

}  // namespace larkspine::crypto
