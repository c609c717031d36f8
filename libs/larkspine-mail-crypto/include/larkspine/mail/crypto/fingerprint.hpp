#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "larkspine/mail/crypto/sealed_field.hpp"

namespace larkspine::mail::crypto {

// Keyed BLAKE3 of the value bound to kind, scope (the context's record id) and
// field, as 64 lower-case hexadecimal characters. Equal inputs give equal text.
[[nodiscard]] std::string keyed_fingerprint(KeyView fingerprint_key, const RecordContext& context,
                                            std::span<const std::uint8_t> value);
[[nodiscard]] std::string keyed_fingerprint(KeyView fingerprint_key, const RecordContext& context,
                                            std::string_view value);

// The plain BLAKE3 keyed hash, 32 bytes of output.
[[nodiscard]] std::array<std::uint8_t, 32> keyed_blake3(KeyView key, std::span<const std::uint8_t> input);

}  // namespace larkspine::mail::crypto
