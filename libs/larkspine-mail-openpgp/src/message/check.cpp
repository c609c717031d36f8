/*
 * Turns RNP's signature results for a message into one status, the signer's fingerprint and
 * warnings for the reader. offer_signer_certificates has to fill the keyring before verification,
 * as RNP can check a signature just against keys it holds. Afterwards check_message_signatures has
 * read_signature classify each signature, which in turn judges the signing key as of the time of
 * signing. The outcomes are then merged with the contact's trust and the sender's address, and one
 * failed signature makes the whole result invalid.
 */
#include "message/check.hpp"

#include <larkspine/mail/openpgp/contacts.hpp>
#include <larkspine/mail/openpgp/text.hpp>

#include "keys/analysis.hpp"

namespace larkspine::mail::openpgp::detail {
namespace {

// Good means that signature and key both hold. NoKey is the one other outcome that does not make
// the message's result invalid.
enum class Outcome { Good, NoKey, Unbound, Unusable, BadData, Malformed, Other };

struct SignatureResult {
  Outcome outcome;
  std::string signer_fingerprint;  // primary key of the signer's certificate, when known
};

// Messages are often signed by a subkey, while known certificates are found by their primary key,
// so a subkey is mapped to its primary here. The result is empty when RNP cannot tell.
std::string primary_fingerprint_of(rnp_key_handle_t key) {
  bool primary = false;
  char* fpr = nullptr;
  if (rnp_key_is_primary(key, &primary) == RNP_SUCCESS && primary) {
    if (rnp_key_get_fprint(key, &fpr) != RNP_SUCCESS) return {};
  } else if (rnp_key_get_primary_fprint(key, &fpr) != RNP_SUCCESS) {
    return {};
  }
  return upper_hex(take_string(fpr));
}

// Both sides must be in upper case; the first match is returned, and the pointer refers into the
// caller's span.
const KnownCertificate* find_known(std::span<const KnownCertificate> known, const std::string& fingerprint) {
  for (const KnownCertificate& k : known) {
    if (k.certificate.fingerprint() == fingerprint) return &k;
  }
  return nullptr;
}

// Judges the signing key at the signature's creation time: its binding and liveness.
Outcome judge_signing_key(const KnownCertificate& known, const std::string& key_fingerprint,
                          std::uint32_t signature_time) {
  // Using the signing time and not the present keeps old mail valid: a key that expired in March
  // still counts for a signature made in January.
  const ReferenceTime when{std::chrono::seconds(signature_time)};
  auto ffi = load_certificate(known.certificate, when);
  if (!ffi) return Outcome::Unusable;
  const auto info = analyze_certificate(*ffi, known.certificate.fingerprint(), when, openpgp_policy());
  if (!info) return Outcome::Unusable;
  const KeyInfo& primary = info->keys.front();
  for (const KeyInfo& k : info->keys) {
    if (k.fingerprint != key_fingerprint) continue;
    // The primary is tested along with the key, because a subkey has no standing without it.
    // Binding comes first, so a key that is both unbound and expired is reported as unbound.
    if (!k.bound || !primary.bound) return Outcome::Unbound;
    if (k.revoked || primary.revoked || !k.alive || !primary.alive || k.weak) return Outcome::Unusable;
    if ((k.flags & kFlagSign) == 0) return Outcome::Unusable;
    return Outcome::Good;
  }
  // The key that signed is not part of the certificate on record.
  return Outcome::Unbound;
}

// Whether the standard policy refuses the signature's hash algorithm for data
// signed at its creation time (SHA-1 after 2019-01-19, MD5): RNP then reports
// the signature as invalid, although nothing shows that the data was changed.
bool hash_refused_by_policy(rnp_op_verify_signature_t sig, std::uint32_t created) {
  rnp_signature_handle_t handle = nullptr;
  if (rnp_op_verify_signature_get_handle(sig, &handle) != RNP_SUCCESS || handle == nullptr) return false;
  char* hash = nullptr;
  const rnp_result_t rc = rnp_signature_get_hash_alg(handle, &hash);
  rnp_signature_handle_destroy(handle);
  if (rc != RNP_SUCCESS || hash == nullptr) return false;
  const std::string hash_name = take_string(hash);
  // A fresh keyring is enough, since the question concerns RNP's default rules and not the
  // message's keys.
  auto ffi = Ffi::create(std::nullopt);
  if (!ffi) return false;
  std::uint32_t flags = RNP_SECURITY_VERIFY_DATA;
  std::uint32_t level = RNP_SECURITY_DEFAULT;
  if (rnp_get_security_rule(ffi->get(), RNP_FEATURE_HASH_ALG, hash_name.c_str(), created, &flags, nullptr, &level) !=
      RNP_SUCCESS) {
    return false;
  }
  // RNP orders its levels upward from prohibited through insecure to default, so anything below
  // default is a refusal.
  return level < RNP_SECURITY_DEFAULT;
}

// Combines RNP's status with our own judgement of the key; a success from RNP alone is not enough
// for Good.
SignatureResult read_signature(const MessageCheckState& state, rnp_op_verify_signature_t sig) {
  const rnp_result_t status = rnp_op_verify_signature_get_status(sig);
  KeyHandle key;
  rnp_op_verify_signature_get_key(sig, key.out());
  if (status == RNP_ERROR_KEY_NOT_FOUND || !key) {
    if (status == RNP_ERROR_SIGNATURE_UNKNOWN) return {Outcome::Malformed, {}};
    return {Outcome::NoKey, {}};
  }
  const std::string signer = primary_fingerprint_of(key.get());
  const KnownCertificate* known = find_known(state.known_certificates, signer);
  // Only the offered certificates count as signers; any other key RNP holds does not.
  if (known == nullptr) {
    if (status == RNP_ERROR_SIGNATURE_UNKNOWN) return {Outcome::Malformed, {}};
    return {Outcome::NoKey, {}};
  }
  char* key_fpr = nullptr;
  rnp_key_get_fprint(key.get(), &key_fpr);
  const std::string key_fingerprint = upper_hex(take_string(key_fpr));
  std::uint32_t created = 0;
  rnp_op_verify_signature_get_times(sig, &created, nullptr);
  // Judged before the status is looked at, because both the success and the invalid branch need
  // it.
  const Outcome key_state = judge_signing_key(*known, key_fingerprint, created);
  switch (status) {
    case RNP_SUCCESS:
      return {key_state, signer};
    case RNP_ERROR_SIGNATURE_INVALID:
      // The key's own fault is named first, since RNP may call a signature invalid on account of
      // its key. The message data is blamed just when the key is good and the hash is acceptable.
      if (key_state != Outcome::Good) return {key_state, signer};
      return {hash_refused_by_policy(sig, created) ? Outcome::Other : Outcome::BadData, signer};
    case RNP_ERROR_SIGNATURE_UNKNOWN:
      return {Outcome::Malformed, signer};
    default:
      return {Outcome::Other, signer};
  }
}

// Without a known sender nothing matches, so a verified key cannot yield Valid. Both sides are
// lowercased the same way.
bool same_address(const std::string& contact_address, const std::optional<MailboxAddress>& sender) {
  return sender && unicode_lower(contact_address) == address_key(*sender);
}

}  // namespace

// Secret packets are not admitted. A certificate that fails to import is passed over, and its
// signatures then show up as having no key.
void offer_signer_certificates(Ffi& ffi, std::span<const KnownCertificate> known) {
  for (const KnownCertificate& k : known) ffi.import_keys(k.certificate.packets(), false);
}

void check_message_signatures(MessageCheckState& state, rnp_op_verify_t op) {
  std::size_t count = 0;
  // An unsigned message leaves the state untouched and does not count as a signature group.
  if (rnp_op_verify_get_signature_count(op, &count) != RNP_SUCCESS || count == 0) return;
  ++state.signature_groups;
  SignatureStatus running = SignatureStatus::Absent;
  std::optional<std::string> running_fpr;
  bool failed = false;
  for (std::size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t sig = nullptr;
    if (rnp_op_verify_get_signature_at(op, i, &sig) != RNP_SUCCESS) continue;
    const SignatureResult result = read_signature(state, sig);
    switch (result.outcome) {
      case Outcome::Good: {
        const KnownCertificate* known = find_known(state.known_certificates, result.signer_fingerprint);
        // The starting point for a good signature. Distrusted, blocked or changed keys stay at
        // this level and add a warning, and Valid is reached just through a verified or trusted
        // contact with the sender's address.
        SignatureStatus candidate = SignatureStatus::ValidUnverifiedKey;
        // A missing certificate reads as Unknown, so known is certain to be non-null in the branch
        // that dereferences it below.
        const PeerTrust trust = known ? known->trust : PeerTrust::Unknown;
        if (trust == PeerTrust::VerifiedKey || trust == PeerTrust::Trusted) {
          // A verified contact vouches only for mail from its own address.
          if (same_address(known->contact_address, state.sender)) {
            candidate = SignatureStatus::Valid;
          } else {
            state.warnings.emplace_back(
                "The signature checks out, but the key belongs to another address than the sender's.");
          }
        } else if (trust == PeerTrust::Distrusted || trust == PeerTrust::Blocked) {
          state.warnings.emplace_back("The signature checks out, but this key is marked distrusted.");
        } else if (trust == PeerTrust::KeyChanged) {
          state.warnings.emplace_back("The signature checks out, but this key changed and has not been reviewed.");
        }
        // A good signature outranks one without a key, whichever comes first. Among good ones
        // Valid wins: ValidUnverifiedKey followed by Valid ends as Valid with the second signer's
        // fingerprint, and the reverse order keeps the first.
        if (running == SignatureStatus::Absent || running == SignatureStatus::UnknownKey) {
          running = candidate;
          running_fpr = result.signer_fingerprint;
        } else if (running == SignatureStatus::ValidUnverifiedKey && candidate == SignatureStatus::Valid) {
          running = SignatureStatus::Valid;
          running_fpr = result.signer_fingerprint;
        } else if (!running_fpr) {
          running_fpr = result.signer_fingerprint;
        }
        break;
      }
      case Outcome::NoKey:
        state.warnings.emplace_back("This message is signed, but no key is held for its signer.");
        // Just fills an absent status, so an unknown co-signer does not lower a good result.
        if (running == SignatureStatus::Absent) running = SignatureStatus::UnknownKey;
        break;
      case Outcome::Unbound:
        state.warnings.emplace_back("The signing key is not validly bound to the certificate it claims.");
        failed = true;
        break;
      case Outcome::Unusable:
        state.warnings.emplace_back(
            "The signing key is expired, revoked or otherwise unusable, so the signature cannot be accepted.");
        failed = true;
        break;
      case Outcome::BadData:
        state.warnings.emplace_back("The signature did not verify against the message.");
        failed = true;
        break;
      case Outcome::Malformed:
        state.warnings.emplace_back("The signature packet is malformed.");
        failed = true;
        break;
      case Outcome::Other:
        state.warnings.emplace_back("The signature could not be accepted.");
        failed = true;
        break;
    }
    // Repeated on each pass, so a good signature after a failed one cannot raise the status again.
    if (failed) running = SignatureStatus::Invalid;
  }
  // Assigned, not merged with what an earlier call left in the state.
  state.signature = failed ? SignatureStatus::Invalid : running;
  // An invalid result names no signer, even if one of the signatures was good, so that the message
  // is not credited to that key.
  state.signing_key_fingerprint = state.signature == SignatureStatus::Invalid ? std::nullopt : running_fpr;
}

// Reduces RNP's codes to a few fixed phrases; a code not listed gets the general one.
std::string summarize_openpgp_error(rnp_result_t rc) {
  switch (rc) {
    case RNP_ERROR_BAD_FORMAT:
    case RNP_ERROR_UNKNOWN_TAG:
    case RNP_ERROR_NOT_ENOUGH_DATA:
      return "malformed packet";
    case RNP_ERROR_NO_SUITABLE_KEY:
    case RNP_ERROR_DECRYPT_FAILED:
      return "no usable decryption key";
    case RNP_ERROR_SIGNATURE_INVALID:
      return "signature check failed";
    case RNP_ERROR_MAC_INVALID:
      return "integrity check failed";
    case RNP_ERROR_PACKET_NOT_CONSUMED:
      return "malformed message";
    default:
      return "openpgp processing failed";
  }
}

}  // namespace larkspine::mail::openpgp::detail
