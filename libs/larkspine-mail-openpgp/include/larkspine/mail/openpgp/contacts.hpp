/*
 * Defines the values that describe other people's keys: how far a key is trusted, where it came
 * from, and what is stored for a contact. Stored keys live in a ContactMap, and comparing an
 * offered key with the stored one is reported as a KeyChangeView. KeyCandidate carries just what
 * choosing a key for sending needs, while KnownCertificate carries the whole certificate for
 * checking signatures.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>

namespace larkspine::mail::openpgp {

// The declaration order is not the ranking: Trusted is the fifth enumerator but has rank 0.
// Compare levels through trust_rank, not by their underlying values.
enum class PeerTrust : std::uint8_t {
  Unknown,
  Known,
  UnverifiedKey,
  VerifiedKey,
  Trusted,
  Distrusted,
  Blocked,
  KeyChanged,
};

enum class KeySource : std::uint8_t {
  ManuallyVerified,
  PreviouslyVerified,
  LarkspineIdentity,
  Autocrypt,
  Wkd,
  ManualImport,
};

// Mutual has the value zero, so a zero-initialised field would read as Mutual; ContactKey
// therefore needs its explicit NoPreference default.
enum class PreferEncrypt : std::uint8_t { Mutual, NoPreference };

[[nodiscard]] std::string_view peer_trust_name(PeerTrust trust);
[[nodiscard]] std::optional<PeerTrust> peer_trust_from_name(std::string_view name);
[[nodiscard]] std::string_view key_source_wire_name(KeySource source);
[[nodiscard]] std::optional<KeySource> key_source_from_wire_name(std::string_view name);
[[nodiscard]] std::string_view key_source_display(KeySource source);
[[nodiscard]] std::string_view prefer_encrypt_wire_name(PreferEncrypt prefer);
[[nodiscard]] std::optional<PreferEncrypt> prefer_encrypt_from_wire_name(std::string_view name);
// Lower is better: Trusted 0 ... Blocked 7.
[[nodiscard]] int trust_rank(PeerTrust trust);

// Certificate has no default constructor, so this type has none either. Entries of a ContactMap
// must be added with insert, emplace or insert_or_assign, since operator[] would not compile.
struct ContactKey {
  Certificate certificate;
  MailboxAddress address;
  std::string fingerprint;
  std::uint64_t first_seen = 0;
  PreferEncrypt prefer_encrypt = PreferEncrypt::NoPreference;
  KeySource source = KeySource::ManualImport;
  PeerTrust trust = PeerTrust::UnverifiedKey;
};

// Equality covers all four fields, so two records of the same fingerprint differ if their trust or
// first_seen differs.
struct KeyRecord {
  std::string fingerprint;
  KeySource source;
  PeerTrust trust;
  std::uint64_t first_seen;
  bool operator==(const KeyRecord&) const = default;
};

// As the first alternative, this is what a default-constructed KeyChangeView holds.
struct KeyUnchanged {
  bool operator==(const KeyUnchanged&) const = default;
};
struct KeyFirstSeen {
  KeyRecord offered;
  bool operator==(const KeyFirstSeen&) const = default;
};
struct KeyChanged {
  KeyRecord old;
  KeyRecord new_key;  // "new" in the record
  bool blocks_automatic_encryption = true;
  bool requires_user_decision = true;
  KeySource discovery_source;
  bool operator==(const KeyChanged&) const = default;
};
using KeyChangeView = std::variant<KeyUnchanged, KeyFirstSeen, KeyChanged>;

// Source and trust have no initialisers: left out of a braced list, they become ManuallyVerified
// and Unknown.
struct KeyCandidate {
  std::string fingerprint;
  KeySource source;
  PeerTrust trust;
  bool operator==(const KeyCandidate&) const = default;
};

struct KnownCertificate {
  Certificate certificate;
  PeerTrust trust;
  // The contact's address key (address_key); a good signature counts as Valid only for the
  // sender filed under it.
  std::string contact_address;
};

// Local part, "@" and domain, in lower case: addresses are compared as
// Autocrypt compares them, so "Bob@Example.TEST" finds the key stored for
// "bob@example.test".
[[nodiscard]] std::string address_key(const MailboxAddress& address);

using ContactMap = std::map<std::string, ContactKey>;

}  // namespace larkspine::mail::openpgp
