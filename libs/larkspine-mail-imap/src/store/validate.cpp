/*
 * Turns caller-supplied values into text for IMAP commands, refusing bad input with a policy error
 * instead of repairing it. The results are fragments that the caller places in a command, except
 * that search_command builds a whole one: it has validate_search_text trim, check and quote the
 * text, then picks the charset form. The functions share no state, so they can be called in any
 * order.
 */
#include "larkspine/mail/imap/validate.hpp"

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::imap {

namespace {

// U+0000..U+001F and U+007F..U+009F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // In UTF-8 the controls U+0080 to U+009F take two bytes, 0xC2 and then 0x80 to 0x9F. U+0085 is
    // C2 85 and is caught, while U+00A9 is C2 A9 and passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> validate_uid(std::uint32_t uid) {
  if (uid == 0) return std::unexpected(policy_violation_error("imap.uid.zero"));
  return std::to_string(uid);
}

// Without `last` the range is open: 5 gives "5:*", 5 and 9 give "5:9". Equal ends are allowed, so
// 7 and 7 give "7:7".
Result<std::string> validate_uid_range(std::uint32_t first, std::optional<std::uint32_t> last) {
  if (first == 0 || (last && *last == 0)) {
    return std::unexpected(policy_violation_error("imap.uid_range.zero"));
  }
  if (last && *last < first) return std::unexpected(policy_violation_error("imap.uid_range.inverted"));
  return std::to_string(first) + ":" + (last ? std::to_string(*last) : std::string("*"));
}

// Order and duplicates are kept, so {7, 3, 7} becomes "7,3,7". An empty span gives an empty string
// and no error, so the caller must handle that case before building a command.
Result<std::string> validate_uid_list(std::span<const std::uint32_t> uids) {
  std::string out;
  for (std::uint32_t uid : uids) {
    if (uid == 0) return std::unexpected(policy_violation_error("imap.uid_set.zero"));
    if (!out.empty()) out += ',';
    out += std::to_string(uid);
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

Result<std::string> validate_mailbox_name(std::string_view name, bool utf8_accept) {
  if (name.empty()) return std::unexpected(policy_violation_error("imap.mailbox_name.empty"));
  if (name.size() > kMaxMailboxNameBytes) {
    return std::unexpected(policy_violation_error("imap.mailbox_name.too_long"));
  }
  // This must come before the ASCII shortcut below, because CR and LF are ASCII and would end the
  // command line early.
  if (has_control_character(name)) {
    return std::unexpected(policy_violation_error("imap.mailbox_name.control_character"));
  }
  if (is_ascii(name)) return std::string(name);
  if (!utf8_accept) return std::unexpected(policy_violation_error("imap.mailbox_name.requires_utf8_accept"));
  if (!is_valid_utf8(name)) return std::unexpected(policy_violation_error("imap.mailbox_name.not_utf8"));
  return std::string(name);
}

// Escapes only backslash and double quote: a"b becomes "a\"b". Control characters pass through
// unchanged, so they must be refused beforehand, as validate_search_text does.
std::string imap_quoted_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> validate_search_text(std::string_view text) {
  // Trimming comes first, so text of white space alone counts as empty and outer spaces don't use
  // up the size limit. The limit applies before quoting, and escapes can make the result longer.
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(policy_violation_error("imap.search_text.empty"));
  if (trimmed.size() > kMaxSearchTextBytes) {
    return std::unexpected(policy_violation_error("imap.search_text.too_long"));
  }
  if (has_control_character(trimmed)) {
    return std::unexpected(policy_violation_error("imap.search_text.control_character"));
  }
  return imap_quoted_string(trimmed);
}

Result<std::string> search_command(std::string_view text) {
  auto quoted = validate_search_text(text);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  // A server reads 8-bit search text as US-ASCII unless told otherwise.
  if (is_ascii(*quoted)) return "UID SEARCH TEXT " + *quoted;
  return "UID SEARCH CHARSET UTF-8 TEXT " + *quoted;
}

// Writes system flags in a fixed order, then keywords in their own order, separated by spaces and
// without parentheses. Seen and draft with keyword Work give "\Seen \Draft Work"; no flags at all
// give an empty string.
Result<std::string> flags_to_imap(const Flags& flags) {
  std::string out;
  auto add = [&](std::string_view flag) {
    if (!out.empty()) out += ' ';
    out += flag;
  };
  if (flags.seen) add("\\Seen");
  if (flags.answered) add("\\Answered");
  if (flags.flagged) add("\\Flagged");
  if (flags.deleted) add("\\Deleted");
  if (flags.draft) add("\\Draft");
  static constexpr std::string_view kAtomSpecials = "(){%*\\]\"";
  for (const std::string& keyword : flags.keywords) {
    if (keyword.empty()) return std::unexpected(policy_violation_error("imap.flag_keyword.length_invalid"));
    // Tested before the atom check, which also refuses a backslash, so that a keyword posing as a
    // system flag gets its own error code.
    if (keyword.front() == '\\') {
      return std::unexpected(policy_violation_error("imap.flag_keyword.is_a_system_flag"));
    }
    if (keyword.size() > kMaxKeywordBytes) {
      return std::unexpected(policy_violation_error("imap.flag_keyword.length_invalid"));
    }
    for (char c : keyword) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x21 || byte > 0x7E || kAtomSpecials.find(c) != std::string_view::npos) {
        return std::unexpected(policy_violation_error("imap.flag_keyword.not_an_atom"));
      }
    }
    add(keyword);
  }
  return out;
}

}  // namespace larkspine::mail::imap
