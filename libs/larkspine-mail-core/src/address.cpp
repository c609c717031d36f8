#include "larkspine/mail/core/address.hpp"

#include "larkspine/mail/core/text.hpp"

namespace larkspine::mail {
namespace {

// The characters that step 5 of the check refuses.
bool is_refused_in_address(char32_t c) {
  if (c <= 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case U'"':
    case U'(':
    case U')':
    case U',':
    case U';':
    case U'<':
    case U'>':
    case U'[':
    case U']':
    case U'\\':
      return true;
    default:
      return is_white_space(c);
  }
}

// "@" and angle brackets, with the forms that read as them: a name holding one
// could pass for an address, or for a second address beside the real one.
bool reads_as_address_sign(char32_t c) {
  switch (c) {
    case U'@':
    case U'<':
    case U'>':
    case 0xFE6B:  // small commercial at
    case 0xFF20:  // fullwidth commercial at
    case 0x2039:  // single angle quotation marks
    case 0x203A:
    case 0x2329:  // angle brackets
    case 0x232A:
    case 0x27E8:
    case 0x27E9:
    case 0x3008:
    case 0x3009:
    case 0xFE64:  // small less-than and greater-than signs
    case 0xFE65:
    case 0xFF1C:  // fullwidth less-than and greater-than signs
    case 0xFF1E:
      return true;
    default:
      return false;
  }
}

bool shown_as_name(std::string_view display_name) {
  if (trim_white_space(display_name).empty()) return false;
  for (std::size_t i = 0; i < display_name.size();) {
    const Utf8Char c = decode_utf8_char(display_name, i);
    if (reads_as_address_sign(c.code_point)) return false;
    i += c.length;
  }
  return true;
}

bool all_characters_allowed(std::string_view part) {
  for (std::size_t i = 0; i < part.size();) {
    const auto c = decode_utf8_char_strict(part, i);
    if (!c || is_refused_in_address(c->code_point)) return false;
    i += c->length;
  }
  return true;
}

}  // namespace

MailboxAddress new_mailbox_address(std::optional<std::string> display_name, std::string local_part,
                                   std::string domain) {
  std::string address = local_part + "@" + domain;
  MailboxAddress out;
  if (display_name && shown_as_name(*display_name)) {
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
  text = trim_white_space(text);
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

bool same_mailbox_address(std::string_view a, std::string_view b) {
  return mailbox_address_key(a) == mailbox_address_key(b);
}

std::string mailbox_address_key(std::string_view text) {
  const auto normalized = normalize_mailbox_address(text);
  if (!normalized) return std::string(1, '\0') + std::string(text);
  return normalized->local_part + "@" + normalized->domain;
}

}  // namespace larkspine::mail
