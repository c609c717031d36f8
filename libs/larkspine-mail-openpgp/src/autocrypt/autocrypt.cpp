/*
 * Turns the Autocrypt header values of a message into at most one accepted peer key. Each value is
 * parsed on its own, passing text checks, a comparison with the From address, decoding and
 * certificate checks, and the first failure discards it with a reason. The public parser ignores
 * discarded values but fails when a second one is accepted; the test entry point runs the same
 * parser on one value and returns the reason.
 */
#include <larkspine/mail/openpgp/autocrypt.hpp>

#include <map>

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/openpgp/text.hpp>

#include "keys/errors.hpp"

namespace larkspine::mail::openpgp {
namespace {

// Either header is set and reason is empty, or header is empty and reason says why. The reasons
// are string literals, so the view stays valid after parsing.
struct Parsed {
  std::optional<AutocryptHeader> header;
  std::string_view reason;
};

Parsed discard(std::string_view reason) { return Parsed{std::nullopt, reason}; }

// The cheap checks come first, so key data is decoded and imported only once the size, attributes
// and address have passed.
Parsed parse_one(std::string_view value, const MailboxAddress& from) {
  if (value.size() > kMaxAutocryptHeaderBytes) {
    return discard("Autocrypt header exceeds the size bound; rejected before parsing");
  }
  if (trim_white_space(value).empty()) return discard("Autocrypt header is empty");
  // The explicit length 3 is needed because the literal begins with NUL; without it the set would
  // be empty and nothing would match.
  if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return discard("Autocrypt header contains a line break or NUL; header injection refused");
  }
  std::map<std::string, std::string> attributes;
  std::size_t taken = 0;
  std::size_t start = 0;
  // With "a=1;b=2" (7 characters) the first piece ends at 3 and the next starts at 4; no further
  // semicolon is found, so end becomes 7, start becomes 8 and the loop stops. A trailing semicolon
  // only yields an empty piece, which is skipped and not counted.
  while (start <= value.size()) {
    const std::size_t end = std::min(value.find(';', start), value.size());
    const std::string_view piece = trim_white_space(value.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (taken == kMaxAutocryptAttributes) return discard("Autocrypt header has too many attributes");
    // Splitting at the first equals sign keeps Base64 padding at the end of keydata in the value.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return discard("Autocrypt attribute is not name=value");
    const std::string_view raw_name = trim_white_space(piece.substr(0, eq));
    if (raw_name.empty()) return discard("Autocrypt attribute has an empty name");
    const std::string name = to_ascii_lower(raw_name);
    // Names starting with an underscore are non-critical: they are kept without effect, yet still
    // count towards the limit and may not repeat.
    if (!name.starts_with('_') && name != "addr" && name != "keydata" && name != "prefer-encrypt") {
      return discard("Autocrypt header carries an unknown critical attribute; header ignored");
    }
    // Names are already lower-cased, so "Addr" and "addr" count as a repeat, which drops the whole
    // header instead of picking one value.
    if (!attributes.emplace(name, std::string(trim_white_space(piece.substr(eq + 1)))).second) {
      return discard("Autocrypt header repeats an attribute");
    }
    ++taken;
  }
  if (attributes.empty()) return discard("Autocrypt header has no attributes");
  const auto addr_it = attributes.find("addr");
  if (addr_it == attributes.end()) return discard("Autocrypt header has no addr attribute");
  const std::string_view addr = trim_white_space(addr_it->second);
  if (addr.empty() || addr.size() > 320) return discard("Autocrypt addr is empty or implausibly long");
  const std::size_t at = addr.find('@');
  if (at == std::string_view::npos) return discard("Autocrypt addr is not an address");
  const std::string_view local = addr.substr(0, at);
  const std::string_view domain = addr.substr(at + 1);
  if (local.empty() || domain.empty() || domain.find('@') != std::string_view::npos) {
    return discard("Autocrypt addr is malformed");
  }
  if (addr.find_first_of("<>,") != std::string_view::npos) {
    return discard("Autocrypt addr must be a bare address, not a display-name form");
  }
  MailboxAddress address = new_mailbox_address(std::nullopt, std::string(local), std::string(domain));
  // address_key ignores case, so an addr that differs from the sender only in case still matches.
  if (address_key(address) != address_key(from)) return discard("Autocrypt addr does not match the From address; the header was discarded");

  const auto key_it = attributes.find("keydata");
  if (key_it == attributes.end()) return discard("Autocrypt header has no keydata attribute");
  if (key_it->second.size() > kMaxAutocryptKeydataBytes) return discard("Autocrypt keydata exceeds the size bound");
  if (key_it->second.empty()) return discard("Autocrypt keydata is empty");
  const std::string compact = remove_unicode_white_space(key_it->second);
  // 12288 decoded bytes take 16384 Base64 characters; anything longer is over the bound.
  if (compact.size() > (kMaxAutocryptKeydataDecoded / 3) * 4) {
    return discard("Autocrypt keydata decodes to more than the bound");
  }
  const auto decoded = base64_decode_strict(compact);
  if (!decoded) return discard("Autocrypt keydata is not valid base64");
  if (decoded->size() > kMaxAutocryptKeydataDecoded) return discard("Autocrypt keydata decodes to more than the bound");
  auto certificate = import_certificate(*decoded);
  if (!certificate) return discard("Autocrypt keydata is not a usable OpenPGP certificate");
  // One time serves both the selection and the recheck, so a key cannot expire between the two.
  const ReferenceTime now = reference_now();
  const auto selected = select_encryption_key(*certificate, now);
  if (!selected || !recheck_encryption_key(*certificate, selected->fingerprint, now)) {
    return discard("Autocrypt certificate has no usable encryption subkey; not stored");
  }
  // An absent or unrecognised preference is not an error; it stays NoPreference.
  PreferEncrypt prefer = PreferEncrypt::NoPreference;
  if (const auto p = attributes.find("prefer-encrypt");
      p != attributes.end() && to_ascii_lower(p->second) == "mutual") {
    prefer = PreferEncrypt::Mutual;
  }
  // Copied before the certificate is moved into the header below, as it could not be read reliably
  // afterwards.
  std::string fingerprint = certificate->fingerprint();
  return Parsed{AutocryptHeader{std::move(*certificate), std::move(address), std::move(fingerprint), prefer, false},
                {}};
}

}  // namespace

// No acceptable value is a success with an empty optional. Two acceptable values are an error even
// if they are identical, while discarded ones next to a single good one do no harm.
Result<std::optional<AutocryptHeader>> parse_autocrypt_header(std::span<const std::string> header_values,
                                                              const MailboxAddress& from) {
  std::optional<AutocryptHeader> accepted;
  for (const std::string& value : header_values) {
    Parsed parsed = parse_one(value, from);
    if (!parsed.header) continue;
    if (accepted) {
      return detail::fail(MailErrorKind::ImportRejected,
                          "message carries more than one valid Autocrypt header; all were discarded");
    }
    accepted = std::move(parsed.header);
  }
  return accepted;
}

std::optional<std::string_view> autocrypt_discard_reason_ForTesting(std::string_view value,
                                                                    const MailboxAddress& from) {
  Parsed parsed = parse_one(value, from);
  if (parsed.header) return std::nullopt;
  return parsed.reason;
}

}  // namespace larkspine::mail::openpgp
