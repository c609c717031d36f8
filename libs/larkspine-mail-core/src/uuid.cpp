/*
 * Creates random version 4 UUIDs, prints them in lower case and parses the usual written forms.
 * parse_uuid picks a form by length, strips any wrapper and hands the rest to parse_hyphenated,
 * which drops the dashes and leaves the hex digits to parse_hex32. Bad input yields an empty
 * optional, whereas a failing random source ends the process.
 */
#include "larkspine/mail/core/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "larkspine/mail/core/text.hpp"

namespace larkspine::mail {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_hex32(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid id;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    // The -1 of a bad digit has to be caught before the shift; the digits "4f" give 4 << 4 | 15,
    // which is 79.
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing dash and a stray one, so exactly 32 characters are left for
    // parse_hex32.
    if (dash_position != (text[i] == '-')) return std::nullopt;
    if (!dash_position) hex.push_back(text[i]);
  }
  return parse_hex32(hex);
}

}  // namespace

void os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from filled until the span is full.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("operating system random source failed\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
}

Uuid new_uuid_v4() {
  Uuid id;
  os_random_bytes(id.bytes);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become 10,
  // leaving 122 random bits.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 32) return parse_hex32(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, 36));
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36) {
    if (!ascii_iequals(text.substr(0, kUrn.size()), kUrn)) return std::nullopt;
    return parse_hyphenated(text.substr(kUrn.size()));
  }
  return std::nullopt;
}

}  // namespace larkspine::mail
