/*
 * Maintains an engine's table of contact keys and decides what a newly seen key means for it.
 * Entries in engine.contacts are filed under the lowercased address, so the functions that look up
 * or write an entry build the key with address_key. observe_contact_key adds a first key,
 * refreshes a repeated one or reports a changed one, while insert_contact_key writes without
 * comparing. The name tables turn enum values into text, and best_recipient_key picks one key out
 * of several by source and then trust.
 */
#include <larkspine/mail/openpgp/contacts.hpp>
#include <larkspine/mail/openpgp/engine.hpp>
#include <larkspine/mail/openpgp/text.hpp>

#include <array>

namespace larkspine::mail::openpgp {
namespace {

// Indexed by the numeric value of PeerTrust, as kTrustRanks is, so both arrays must follow the
// enumerator order. peer_trust_from_name casts the index straight back to the enum.
constexpr std::array<std::string_view, 8> kTrustNames = {"Unknown", "Known",      "UnverifiedKey", "VerifiedKey",
                                                         "Trusted", "Distrusted", "Blocked",       "KeyChanged"};
// Lower is preferred. Read against kTrustNames, Trusted has 0 and VerifiedKey 1, while KeyChanged,
// Distrusted and Blocked come last with 5, 6 and 7.
constexpr std::array<int, 8> kTrustRanks = {4, 3, 2, 1, 0, 6, 7, 5};
// Indexed by KeySource. The numeric value is also a preference in best_recipient_key, so
// reordering the enum would change which key is picked as well as the names.
constexpr std::array<std::string_view, 6> kSourceWireNames = {
    "manually_verified", "previously_verified", "larkspine_identity", "autocrypt", "wkd", "manual_import"};
constexpr std::array<std::string_view, 6> kSourceDisplay = {"verified by you",
                                                            "verified previously",
                                                            "Larkspine Identity",
                                                            "learned from the sender's mail (unverified)",
                                                            "fetched from the recipient's domain (unverified)",
                                                            "imported by you (unverified)"};

// States a user chose (or confirmed); an unauthenticated Autocrypt header must not undo them.
bool user_decided(PeerTrust trust) {
  return trust == PeerTrust::VerifiedKey || trust == PeerTrust::Trusted || trust == PeerTrust::Blocked ||
         trust == PeerTrust::Distrusted;
}

}  // namespace

std::string_view peer_trust_name(PeerTrust trust) { return kTrustNames[static_cast<std::size_t>(trust)]; }

// The match is exact and case-sensitive; a name outside the table gives nullopt and does not fall
// back to Unknown.
std::optional<PeerTrust> peer_trust_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTrustNames.size(); ++i) {
    if (kTrustNames[i] == name) return static_cast<PeerTrust>(i);
  }
  return std::nullopt;
}

std::string_view key_source_wire_name(KeySource source) { return kSourceWireNames[static_cast<std::size_t>(source)]; }

std::optional<KeySource> key_source_from_wire_name(std::string_view name) {
  for (std::size_t i = 0; i < kSourceWireNames.size(); ++i) {
    if (kSourceWireNames[i] == name) return static_cast<KeySource>(i);
  }
  return std::nullopt;
}

std::string_view key_source_display(KeySource source) { return kSourceDisplay[static_cast<std::size_t>(source)]; }

// Any value other than Mutual is written as no_preference.
std::string_view prefer_encrypt_wire_name(PreferEncrypt prefer) {
  return prefer == PreferEncrypt::Mutual ? "mutual" : "no_preference";
}

std::optional<PreferEncrypt> prefer_encrypt_from_wire_name(std::string_view name) {
  if (name == "mutual") return PreferEncrypt::Mutual;
  if (name == "no_preference") return PreferEncrypt::NoPreference;
  return std::nullopt;
}

int trust_rank(PeerTrust trust) { return kTrustRanks[static_cast<std::size_t>(trust)]; }

// The local part is lowercased along with the domain, so spellings that differ just in case share
// one entry.
std::string address_key(const MailboxAddress& address) {
  return unicode_lower(address.local_part + "@" + address.domain);
}

// Fingerprints decide whether the key is the same, so the caller must pass one in the form the
// table holds. When an Autocrypt key differs from an entry the user decided on, the table stays
// untouched, and seeing that key again reports the change again.
KeyChangeView observe_contact_key(AccountPgpEngine& engine, const MailboxAddress& address,
                                  const Certificate& certificate, const std::string& fingerprint, KeySource source,
                                  PreferEncrypt prefer_encrypt, std::uint64_t now) {
  const std::string key = address_key(address);
  auto found = engine.contacts.find(key);
  if (found == engine.contacts.end()) {
    engine.contacts.emplace(
        key, ContactKey{certificate, address, fingerprint, now, prefer_encrypt, source, PeerTrust::UnverifiedKey});
    return KeyFirstSeen{KeyRecord{fingerprint, source, PeerTrust::UnverifiedKey, now}};
  }
  ContactKey& stored = found->second;
  if (stored.fingerprint == fingerprint) {
    // The right side is built in full before the assignment, so it still reads the old first_seen
    // and trust. Those two survive the refresh, which means a KeyChanged mark stays when the same
    // key is seen again.
    stored = ContactKey{certificate, address, fingerprint, stored.first_seen, prefer_encrypt, source, stored.trust};
    return KeyUnchanged{};
  }
  // Built before the entry is overwritten below, because the old record is read from stored.
  KeyChanged change{KeyRecord{stored.fingerprint, stored.source, stored.trust, stored.first_seen},
                    KeyRecord{fingerprint, source, PeerTrust::UnverifiedKey, now}, true, true, source};
  // The header's only check is an address equal to an unauthenticated From: the change is
  // reported so the reader can decide, but the user's own decision stays on record.
  if (source == KeySource::Autocrypt && user_decided(stored.trust)) return change;
  // The old trust and first_seen belonged to the replaced key, so the entry restarts at now with
  // KeyChanged.
  stored = ContactKey{certificate, address, fingerprint, now, prefer_encrypt, source, PeerTrust::KeyChanged};
  return change;
}

// Replaces an existing entry for the address outright, including its trust; the fingerprint is
// taken from the certificate itself, so the two cannot disagree.
void insert_contact_key(AccountPgpEngine& engine, const MailboxAddress& address, const Certificate& certificate,
                        PeerTrust trust, KeySource source, std::uint64_t first_seen, PreferEncrypt prefer_encrypt) {
  engine.contacts.insert_or_assign(address_key(address), ContactKey{certificate, address, certificate.fingerprint(),
                                                                    first_seen, prefer_encrypt, source, trust});
}

// The table key, already lowercased, is handed out as the contact's address.
std::vector<KnownCertificate> list_contact_keys(const AccountPgpEngine& engine) {
  std::vector<KnownCertificate> known;
  known.reserve(engine.contacts.size());
  for (const auto& [key, contact] : engine.contacts) {
    known.push_back(KnownCertificate{contact.certificate, contact.trust, key});
  }
  return known;
}

// Returns a copy of the best candidate, or nullopt when the list is empty or the two switches
// filter out all of it.
std::optional<KeyCandidate> best_recipient_key(std::span<const KeyCandidate> candidates, bool autocrypt_enabled,
                                               bool wkd_enabled) {
  const KeyCandidate* best = nullptr;
  for (const KeyCandidate& candidate : candidates) {
    if (candidate.source == KeySource::Autocrypt && !autocrypt_enabled) continue;
    if (candidate.source == KeySource::Wkd && !wkd_enabled) continue;
    if (best == nullptr) {
      best = &candidate;
      continue;
    }
    // Pairs compare left to right, so trust matters just between equal sources. With the positions
    // in the tables above, a Trusted key from wkd is (4, 0) and an UnverifiedKey one from
    // autocrypt is (3, 2), so the autocrypt key wins. On equal pairs the earlier candidate stays.
    const auto rank = [](const KeyCandidate& c) { return std::pair{static_cast<int>(c.source), trust_rank(c.trust)}; };
    if (rank(candidate) < rank(*best)) best = &candidate;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace larkspine::mail::openpgp
