#include "larkspine/mail/core/address.hpp"

#include <cstdint>

namespace larkspine::mail {
namespace {

constexpr std::size_t kMaxAddressBytes = 320;

// Decodes the character starting at `text[i]`; returns its length, 0 when the
// bytes there are not well-formed UTF-8.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3f);
  }
  const char32_t min_value = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (value < min_value || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  out = value;
  return length;
}

// The characters that step 5 of the check refuses.
bool is_refused_in_address(char32_t c) {
  if (c <= 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case U'"': case U'(': case U')': case U',': case U';':
    case U'<': case U'>': case U'[': case U']': case U'\\':
      return true;
    default:
      return is_unicode_white_space(c);
  }
}

bool all_characters_allowed(std::string_view part) {
  for (std::size_t i = 0; i < part.size();) {
    char32_t c = 0;
    const std::size_t length = decode_at(part, i, c);
    if (length == 0 || is_refused_in_address(c)) return false;
    i += length;
  }
  return true;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t length = decode_at(text, 0, c);
    if (length == 0 || !is_unicode_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Step back to the start of the last character (at most 3 continuation bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) --start;
    char32_t c = 0;
    const std::size_t length = decode_at(text, start, c);
    if (length != text.size() - start || !is_unicode_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

MailboxAddress new_mailbox_address(std::optional<std::string> display_name, std::string local_part,
                                   std::string domain) {
  std::string address = local_part + "@" + domain;
  MailboxAddress out;
  if (display_name && !trim_unicode_white_space(*display_name).empty()) {
    out.canonical_display = *display_name + " <" + address + ">";
  } else {
    out.canonical_display = std::move(address);
  }
  out.display_name = std::move(display_name);
  out.local_part = std::move(local_part);
  out.domain = std::move(domain);
  return out;
}

std::optional<NormalizedAddress> normalize_mailbox_address(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (text.size() > 1 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > kMaxAddressBytes) return std::nullopt;
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view local_part = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local_part.empty() || domain.empty()) return std::nullopt;
  // Bytes that are not UTF-8 are refused along with the listed characters.
  if (!all_characters_allowed(local_part) || !all_characters_allowed(domain)) return std::nullopt;
  if (domain.front() == '.' || (domain.size() >= 2 && domain.ends_with(".."))) return std::nullopt;
  return NormalizedAddress{std::string(local_part), std::string(domain)};
}

}  // namespace larkspine::mail
