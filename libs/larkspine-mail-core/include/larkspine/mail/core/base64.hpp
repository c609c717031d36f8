// Strict RFC 4648 Base64 (standard alphabet, "=" padding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Refuses missing padding, white space, characters outside the alphabet and
// non-zero trailing bits, so every byte string has exactly one accepted text.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace larkspine::mail
