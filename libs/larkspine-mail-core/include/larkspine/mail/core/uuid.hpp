// UUID v4 generation and parsing of the accepted text forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace larkspine::mail {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated lower-case form, 36 characters.
  [[nodiscard]] std::string to_string() const;
  auto operator<=>(const Uuid&) const = default;
};

// 16 bytes from the operating system's random source, version 4 and RFC 4122 variant bits set.
[[nodiscard]] Uuid new_uuid_v4();

// Accepts the hyphenated form, 32 hexadecimal digits, the braced form and "urn:uuid:", in any case.
[[nodiscard]] std::optional<Uuid> parse_uuid(std::string_view text);

// Fills `out` from the operating system's random source; aborts if the source fails.
void os_random_bytes(std::span<std::uint8_t> out);

}  // namespace larkspine::mail
