/*
 * Loads a certificate into an RNP keyring and works out how each of its keys stands at a given
 * time: bound, alive, revoked, weak, or holding a usable secret. load_certificate builds the
 * keyring, and analyze_certificate then walks the primary key and its subkeys in it. For each key,
 * newest_self_signature passes the signatures through consider, which keeps the latest valid one;
 * that one signature settles both the binding and the key flags. Fingerprints and key IDs are put
 * in upper case before they are compared, so callers need upper-case text as well.
 */
#include "keys/analysis.hpp"

#include <larkspine/mail/core/text.hpp>

#include <nlohmann/json.hpp>

namespace larkspine::mail::openpgp::detail {
namespace {

struct SelfSignature {
  std::uint32_t creation = 0;
  std::uint8_t flags = 0;
};

// An unreadable type becomes an empty string, which neither of the two kind checks below accepts.
std::string signature_type(rnp_signature_handle_t sig) {
  char* type = nullptr;
  if (rnp_signature_get_type(sig, &type) != RNP_SUCCESS) return {};
  return take_string(type);
}

// The fingerprint settles the matter when the signature names one; the shorter key ID is consulted
// just when it does not. Both expected values must already be in upper case.
bool issued_by(rnp_signature_handle_t sig, std::string_view primary_fpr, std::string_view primary_keyid) {
  char* fpr = nullptr;
  if (rnp_signature_get_key_fprint(sig, &fpr) == RNP_SUCCESS && fpr != nullptr) {
    return upper_hex(take_string(fpr)) == primary_fpr;
  }
  char* keyid = nullptr;
  if (rnp_signature_get_keyid(sig, &keyid) == RNP_SUCCESS && keyid != nullptr) {
    return upper_hex(take_string(keyid)) == primary_keyid;
  }
  return false;
}

// Reads the flags from RNP's JSON dump of the signature packet. Zero means that no flags were
// found or that the dump could not be read, so such a key qualifies for no use.
std::uint8_t signature_key_flags(rnp_signature_handle_t sig) {
  char* json_text = nullptr;
  if (rnp_signature_packet_to_json(sig, 0, &json_text) != RNP_SUCCESS) return 0;
  const std::string text = take_string(json_text);
  // The false argument turns off parse exceptions; bad text yields a discarded value, which the
  // object check below rejects.
  auto json = nlohmann::json::parse(text, nullptr, false);
  // RNP dumps the packet as a one-element array.
  if (json.is_array() && json.size() == 1) json = json[0];
  if (!json.is_object() || !json.contains("subpackets") || !json["subpackets"].is_array()) return 0;
  for (const auto& sub : json["subpackets"]) {
    if (!sub.is_object()) continue;
    // Type 27 is the OpenPGP key flags subpacket. It counts just in the hashed area, because the
    // signature does not cover the unhashed one and its content can be changed without breaking
    // the signature.
    if (sub.value("type", -1) != 27 || !sub.value("hashed", false)) continue;
    const auto flags = sub.find("flags");
    if (flags != sub.end() && flags->is_number_unsigned()) return static_cast<std::uint8_t>(flags->get<unsigned>());
  }
  return 0;
}

// Considers one signature as a self-signature of the wanted kind, keeping the newest valid one.
void consider(rnp_signature_handle_t sig, bool (*wanted)(std::string_view), std::string_view primary_fpr,
              std::string_view primary_keyid, std::uint64_t now, std::optional<SelfSignature>& best) {
  if (!wanted(signature_type(sig))) return;
  if (!issued_by(sig, primary_fpr, primary_keyid)) return;
  if (rnp_signature_is_valid(sig, 0) != RNP_SUCCESS) return;
  std::uint32_t creation = 0;
  // A signature dated after the reference time is ignored, so judging a past moment gives the
  // state as of then.
  if (rnp_signature_get_creation(sig, &creation) != RNP_SUCCESS || creation > now) return;
  // On equal times the later one examined replaces the earlier.
  if (best && best->creation > creation) return;
  // The flags are taken from this signature alone and are not merged with older ones, so a newer
  // self-signature can withdraw a use.
  best = SelfSignature{creation, signature_key_flags(sig)};
}

// The open parenthesis is part of the prefix: it admits the certification levels, such as
// "certification (positive)", and keeps out "certification revocation".
bool is_primary_self_signature(std::string_view type) {
  return type == "direct" || type.starts_with("certification (");
}
bool is_subkey_binding(std::string_view type) { return type == "subkey binding"; }

// A subkey is bound by signatures on the key itself. For a primary key the self-signatures may
// also sit on its user IDs, so both places feed the same best and the newest across them wins.
std::optional<SelfSignature> newest_self_signature(rnp_key_handle_t key, bool primary, std::string_view primary_fpr,
                                                   std::string_view primary_keyid, std::uint64_t now) {
  std::optional<SelfSignature> best;
  auto wanted = primary ? &is_primary_self_signature : &is_subkey_binding;
  std::size_t count = 0;
  if (rnp_key_get_signature_count(key, &count) == RNP_SUCCESS) {
    for (std::size_t i = 0; i < count; ++i) {
      rnp_signature_handle_t raw = nullptr;
      if (rnp_key_get_signature_at(key, i, &raw) != RNP_SUCCESS) continue;
      // The wrapper takes ownership at once, so the signature handle is released on each pass.
      SignatureHandle sig(raw);
      consider(sig.get(), wanted, primary_fpr, primary_keyid, now, best);
    }
  }
  if (!primary) return best;
  std::size_t uids = 0;
  if (rnp_key_get_uid_count(key, &uids) != RNP_SUCCESS) return best;
  for (std::size_t u = 0; u < uids; ++u) {
    rnp_uid_handle_t uid = nullptr;
    if (rnp_key_get_uid_handle_at(key, u, &uid) != RNP_SUCCESS) continue;
    std::size_t sigs = 0;
    if (rnp_uid_get_signature_count(uid, &sigs) == RNP_SUCCESS) {
      for (std::size_t i = 0; i < sigs; ++i) {
        rnp_signature_handle_t raw = nullptr;
        if (rnp_uid_get_signature_at(uid, i, &raw) != RNP_SUCCESS) continue;
        SignatureHandle sig(raw);
        consider(sig.get(), wanted, primary_fpr, primary_keyid, now, best);
      }
    }
    // The user ID handle is a raw one and must be released by hand; a continue placed between its
    // creation and this line would leak it.
    rnp_uid_handle_destroy(uid);
  }
  return best;
}

bool query(rnp_result_t (*fn)(rnp_key_handle_t, bool*), rnp_key_handle_t key) {
  bool value = false;
  return fn(key, &value) == RNP_SUCCESS && value;
}

}  // namespace

std::string upper_hex(std::string text) { return to_ascii_upper(text); }

// A key whose algorithm or size cannot be read counts as weak. The size floor applies to RSA, DSA
// and ElGamal; other algorithms pass, as their shorter keys are not comparable. A key exactly at
// the floor passes.
bool key_is_weak(rnp_key_handle_t key, const OpenPgpPolicy& policy) {
  char* alg_text = nullptr;
  if (rnp_key_get_alg(key, &alg_text) != RNP_SUCCESS) return true;
  const std::string alg = take_string(alg_text);
  if (alg != RNP_ALGNAME_RSA && alg != RNP_ALGNAME_DSA && alg != RNP_ALGNAME_ELGAMAL) return false;
  std::uint32_t bits = 0;
  if (rnp_key_get_bits(key, &bits) != RNP_SUCCESS) return true;
  return bits < policy.min_rsa_dsa_elgamal_bits;
}

// An empty result means that the primary key is not in the keyring. A subkey that cannot be
// fetched is left out, so positions after the first need not match RNP's subkey indexes.
std::vector<KeyHandle> certificate_keys(const Ffi& ffi, std::string_view primary_fingerprint) {
  std::vector<KeyHandle> keys;
  KeyHandle primary = ffi.locate_fingerprint(primary_fingerprint);
  if (!primary) return keys;
  std::size_t subkeys = 0;
  rnp_key_get_subkey_count(primary.get(), &subkeys);
  keys.push_back(std::move(primary));
  for (std::size_t i = 0; i < subkeys; ++i) {
    KeyHandle sub;
    if (rnp_key_get_subkey_at(keys.front().get(), i, sub.out()) == RNP_SUCCESS) keys.push_back(std::move(sub));
  }
  return keys;
}

// Returns nullopt when the primary key is missing or an identifier cannot be read; an expired or
// unbound key is still reported, with its fields saying so. A returned value has at least one
// entry, the primary, and callers rely on that when they take keys.front().
std::optional<CertificateInfo> analyze_certificate(const Ffi& ffi, std::string_view primary_fingerprint,
                                                   ReferenceTime time, const OpenPgpPolicy& policy) {
  auto keys = certificate_keys(ffi, primary_fingerprint);
  if (keys.empty()) return std::nullopt;
  const auto seconds = time.time_since_epoch().count();
  // Times before 1970 are clamped to 0, since the cast would otherwise turn them into huge values.
  const std::uint64_t now = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  char* keyid_text = nullptr;
  if (rnp_key_get_keyid(keys.front().get(), &keyid_text) != RNP_SUCCESS) return std::nullopt;
  const std::string primary_keyid = upper_hex(take_string(keyid_text));
  const std::string primary_fpr = upper_hex(std::string(primary_fingerprint));

  CertificateInfo info;
  info.fingerprint = primary_fpr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    rnp_key_handle_t key = keys[i].get();
    KeyInfo k;
    k.primary = i == 0;
    char* fpr = nullptr;
    if (rnp_key_get_fprint(key, &fpr) != RNP_SUCCESS) return std::nullopt;
    k.fingerprint = upper_hex(take_string(fpr));
    rnp_key_get_creation(key, &k.creation);
    std::uint32_t expiration = 0;
    rnp_key_get_expiration(key, &expiration);
    // Expiration is a count of seconds after creation, and 0 means none. With creation 1000 and
    // expiration 500 the key is alive at 1499 and no longer at 1500. The sum is made in 64 bits so
    // that it cannot wrap.
    k.alive = k.creation <= now && (expiration == 0 || std::uint64_t{k.creation} + expiration > now);
    k.revoked = query(rnp_key_is_revoked, key);
    k.weak = key_is_weak(key, policy);
    const auto self = newest_self_signature(key, k.primary, primary_fpr, primary_keyid, now);
    k.bound = self.has_value() && !k.weak;
    k.flags = self ? self->flags : 0;
    k.has_secret = query(rnp_key_have_secret, key);
    if (k.has_secret) {
      char* type = nullptr;
      // GnuPG stubs ("GPG-None", "GPG-Smartcard") carry no usable secret.
      if (rnp_key_get_protection_type(key, &type) == RNP_SUCCESS && take_string(type).starts_with("GPG-")) {
        k.has_secret = false;
      }
    }
    // Set after the stub check above, so a stub never shows up as a locked secret that a
    // passphrase could open.
    k.secret_locked = k.has_secret && query(rnp_key_is_protected, key);
    info.keys.push_back(std::move(k));
  }
  // A weak primary key cannot make an acceptable binding for any of its subkeys.
  if (info.keys.front().weak) {
    for (KeyInfo& k : info.keys) k.bound = false;
  }
  return info;
}

// Secret packets are admitted just when the certificate is marked as having them. The keyring is
// built anew on each call, so changes made in it do not reach the certificate.
std::optional<Ffi> load_certificate(const Certificate& cert, std::optional<ReferenceTime> time) {
  auto ffi = Ffi::create(time);
  if (!ffi) return std::nullopt;
  if (ffi->import_keys(cert.packets(), cert.has_secret()) != RNP_SUCCESS) return std::nullopt;
  return ffi;
}

}  // namespace larkspine::mail::openpgp::detail
