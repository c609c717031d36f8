/*
 * Turns the capability words a server sends into texts and then into a record of flags plus the
 * full set of names. The first step fixes the spelling of the protocol name and the AUTH= prefix
 * only. The second trims, bounds and upper-cases each text before comparing it, so letter case and
 * surrounding white space don't affect the flags.
 */
#include "larkspine/mail/imap/capabilities.hpp"

#include <string_view>

namespace larkspine::mail::imap {

namespace {

// Unicode White_Space as UTF-8 sequences.
std::size_t white_space_prefix(std::string_view text) {
  static constexpr std::string_view kMultiByte[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // These eleven characters differ only in their third byte, so a range check replaces table
  // entries.
  if (text.size() >= 3 && text.substr(0, 2) == "\xE2\x80") {
    const auto third = static_cast<unsigned char>(text[2]);
    if (third >= 0x80 && third <= 0x8A) return 3;  // U+2000..U+200A
  }
  for (std::string_view ws : kMultiByte) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  // Tries the last one, two and three bytes and accepts a tail only if it is exactly one
  // white-space character. For a text ending in C2 A0, the lone A0 matches nothing, then the pair
  // matches with length 2.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    if (white_space_prefix(tail) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string capability_text(std::string_view atom) {
  auto upper_prefix = [&](std::string_view prefix) {
    if (atom.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = atom[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  // The size check makes this an exact match; a longer word with the same beginning is kept
  // verbatim.
  if (atom.size() == 9 && upper_prefix("IMAP4REV1")) return "IMAP4REV1";
  // Only the prefix is normalised: "auth=Plain" becomes "AUTH=Plain".
  if (upper_prefix("AUTH=")) return "AUTH=" + std::string(atom.substr(5));
  return std::string(atom);
}

}  // namespace

std::vector<std::string> capability_strings(const std::vector<std::string>& atoms) {
  std::vector<std::string> out;
  out.reserve(atoms.size());
  for (const std::string& atom : atoms) out.push_back(capability_text(atom));
  return out;
}

std::vector<std::string> capability_strings(const std::set<std::string>& atoms) {
  std::vector<std::string> out;
  out.reserve(atoms.size());
  for (const std::string& atom : atoms) out.push_back(capability_text(atom));
  return out;
}

ImapCapabilities parse_capabilities(std::vector<std::string> texts) {
  ImapCapabilities caps;
  // Skipped texts use up this limit too, so blank or overlong entries can't extend the work.
  const std::size_t count = std::min(texts.size(), kMaxCapabilities);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view trimmed = trim_unicode(texts[i]);
    // The length is measured after trimming, and an overlong text is dropped whole, not cut.
    if (trimmed.empty() || trimmed.size() > kMaxCapabilityBytes) continue;
    std::string text(trimmed);
    for (char& c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (text == "IDLE") caps.idle = true;
    if (text == "CONDSTORE") caps.condstore = true;
    // QRESYNC also sets the condstore flag, but adds no CONDSTORE entry to the items.
    if (text == "QRESYNC") caps.qresync = caps.condstore = true;
    if (text == "UIDPLUS") caps.uidplus = true;
    if (text == "MOVE") caps.move = true;
    if (text == "SPECIAL-USE") caps.special_use = true;
    if (text == "NAMESPACE") caps.namespace_ = true;
    if (text == "UTF8=ACCEPT") caps.utf8_accept = true;
    if (text == "SORT") caps.sort = true;
    // A text such as "THREAD=REFERENCES" sets the flag; the algorithm name survives only in the
    // items.
    if (text == "THREAD" || (text.size() >= 7 && text.starts_with("THREAD="))) caps.thread = true;
    if (text == "STARTTLS") caps.starttls = true;
    caps.items.insert(std::move(text));
  }
  return caps;
}

}  // namespace larkspine::mail::imap
