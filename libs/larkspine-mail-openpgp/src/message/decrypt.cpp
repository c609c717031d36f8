/*
 * Turns an OpenPGP ciphertext into plaintext plus a security view, or into one classified error.
 * The outer packets are counted first, so unsuitable input is refused before a key is loaded or
 * RNP runs. The identity's keyring is then cut down to the secrets that may decrypt, known
 * certificates are added for signature checks, and RNP decrypts and verifies in a single run.
 * RNP's result code, integrity flag and counts are weighed against the packet counts; only a
 * message that passes goes on to the signature verdict and the view built from the shared check
 * state.
 */
#include <larkspine/mail/openpgp/message.hpp>

#include <algorithm>

#include "keys/analysis.hpp"
#include "keys/errors.hpp"
#include "message/check.hpp"
#include "packets/walker.hpp"

namespace larkspine::mail::openpgp {
namespace {

using detail::fail;

constexpr std::string_view kNotParsed = "the message could not be parsed as OpenPGP";
constexpr std::string_view kPolicyRejects = "the message uses an algorithm or packet the security policy rejects";
constexpr std::string_view kStreamFailed = "the message stream failed before it could be authenticated";
constexpr std::string_view kIntegrityFailed = "integrity protection failed; the ciphertext was altered in transit";
constexpr std::string_view kNoKeyForMessage = "no usable decryption key for this message";
constexpr std::size_t kMaxMessagePackets = 4096;

// Maps RNP's cipher name to the OpenPGP algorithm number that symmetric_algorithm_name turns into
// display text. A name outside the table gives 255, which is shown as "Unknown symmetric key algo
// 255", while SM4 gives 105 and is shown as "Private symmetric key algo 105".
int symmetric_id(std::string_view name) {
  static const std::pair<std::string_view, int> kIds[] = {
      {RNP_ALGNAME_PLAINTEXT, 0},     {RNP_ALGNAME_IDEA, 1},          {RNP_ALGNAME_TRIPLEDES, 2},
      {RNP_ALGNAME_CAST5, 3},         {RNP_ALGNAME_BLOWFISH, 4},      {RNP_ALGNAME_AES_128, 7},
      {RNP_ALGNAME_AES_192, 8},       {RNP_ALGNAME_AES_256, 9},       {RNP_ALGNAME_TWOFISH, 10},
      {RNP_ALGNAME_CAMELLIA_128, 11}, {RNP_ALGNAME_CAMELLIA_192, 12}, {RNP_ALGNAME_CAMELLIA_256, 13},
      {RNP_ALGNAME_SM4, 105},
  };
  for (const auto& [n, id] : kIds) {
    if (n == name) return id;
  }
  return 255;
}

// A failure of our own structural check: parse failure while the plaintext fits the
// look-ahead, a stream failure otherwise.
MailError structure_failure(std::size_t plaintext_size) {
  // The limit itself still counts as fitting: exactly kLookAheadBytes of plaintext gives
  // MessageParseFailed, one byte more gives AttachmentIntegrityFailed.
  if (plaintext_size > kLookAheadBytes)
    return detail::pgp_error(MailErrorKind::AttachmentIntegrityFailed, kStreamFailed);
  return detail::pgp_error(MailErrorKind::MessageParseFailed, kNotParsed);
}

// Result of the key selection. locked_seen lets the caller tell "unlock the certificate first"
// apart from "there is no key", which matters only when usable is empty.
struct DecryptionKeys {
  std::vector<std::string> usable;
  bool locked_seen = false;
};

// Keys of the identity that may decrypt: bound under the policy, flagged for communications,
// secret present and unlocked. Expiry and revocation are not tested, so old mail stays readable.
DecryptionKeys decryption_keys(const detail::CertificateInfo& info) {
  DecryptionKeys keys;
  for (const detail::KeyInfo& k : info.keys) {
    if (!k.bound || (k.flags & detail::kFlagEncryptCommunications) == 0) continue;
    if (!k.has_secret) continue;
    // The lock is tested last, so locked_seen is set only by a key that would otherwise qualify. A
    // locked key without the encryption flag therefore does not lead to a VaultLocked error.
    if (k.secret_locked) {
      keys.locked_seen = true;
      continue;
    }
    keys.usable.push_back(k.fingerprint);
  }
  return keys;
}

// Releases the operation on every return path. decrypt_message declares it after the keyring,
// input and output, so it is destroyed before the objects it refers to.
struct VerifyOp {
  rnp_op_verify_t op = nullptr;
  ~VerifyOp() { rnp_op_verify_destroy(op); }
};

}  // namespace

// Orders the statuses by weight. Invalid stands above Valid, so a comparison that keeps the higher
// rank lets one bad signature outweigh a good one; changing the numbers changes that outcome. The
// return after the switch covers values outside the enumeration.
int signature_rank(SignatureStatus status) {
  switch (status) {
    case SignatureStatus::Absent:
      return 0;
    case SignatureStatus::UnknownKey:
      return 1;
    case SignatureStatus::ValidUnverifiedKey:
      return 2;
    case SignatureStatus::Valid:
      return 3;
    case SignatureStatus::Invalid:
      return 4;
  }
  return 0;
}

// The names match the enumerators exactly. A value outside the enumeration falls through to
// "Absent", in line with rank 0 in signature_rank.
std::string_view signature_status_name(SignatureStatus status) {
  switch (status) {
    case SignatureStatus::Absent:
      return "Absent";
    case SignatureStatus::Valid:
      return "Valid";
    case SignatureStatus::ValidUnverifiedKey:
      return "ValidUnverifiedKey";
    case SignatureStatus::Invalid:
      return "Invalid";
    case SignatureStatus::UnknownKey:
      return "UnknownKey";
  }
  return "Absent";
}

// Numbers without a case still get a readable text: 5 gives "Unknown symmetric key algo 5", and
// 100 to 110 inclusive are labelled private.
std::string symmetric_algorithm_name(int id) {
  switch (id) {
    case 0:
      return "Unencrypted";
    case 1:
      return "IDEA";
    case 2:
      return "3DES";
    case 3:
      return "CAST5";
    case 4:
      return "Blowfish";
    case 7:
      return "AES-128";
    case 8:
      return "AES-192";
    case 9:
      return "AES-256";
    case 10:
      return "Twofish";
    case 11:
      return "Camellia-128";
    case 12:
      return "Camellia-192";
    case 13:
      return "Camellia-256";
    default:
      if (id >= 100 && id <= 110) return "Private symmetric key algo " + std::to_string(id);
      return "Unknown symmetric key algo " + std::to_string(id);
  }
}

// Uses the same fallback as the symmetric names: 100 to 110 are private, and other numbers without
// a case, 0 included, are unknown.
std::string aead_algorithm_name(int id) {
  switch (id) {
    case 1:
      return "EAX";
    case 2:
      return "OCB";
    case 3:
      return "GCM";
    default:
      if (id >= 100 && id <= 110) return "Private AEAD algo " + std::to_string(id);
      return "Unknown AEAD algo " + std::to_string(id);
  }
}

Result<DecryptedMessage> decrypt_message(std::span<const std::uint8_t> ciphertext, const Certificate& identity,
                                         std::span<const KnownCertificate> known_certificates,
                                         const std::optional<MailboxAddress>& sender, ReferenceTime time) {
  // Empty and oversized input share one error kind, and both are turned away before any parsing.
  if (ciphertext.empty() || ciphertext.size() > kMaxMessageBytes) {
    return fail(MailErrorKind::MimeLimitExceeded, "ciphertext is empty or exceeds the message size bound");
  }
  const OpenPgpPolicy policy = openpgp_policy();
  detail::MessageCheckState state{};
  state.time = time;
  state.known_certificates = known_certificates;
  state.sender = sender;

  // Our own look at the outer packets, before RNP sees anything.
  const auto binary_view = detail::BinaryView::of(ciphertext);
  if (!binary_view || binary_view->bytes().empty()) return fail(MailErrorKind::MessageParseFailed, kNotParsed);
  // The span owns no bytes, so binary_view has to stay in scope while the packet walk and RNP's
  // input read through it.
  const std::span<const std::uint8_t> binary = binary_view->bytes();
  const auto packets = detail::walk_packets(binary, kMaxMessagePackets);
  if (!packets || packets->empty()) return fail(MailErrorKind::MessageParseFailed, kNotParsed);
  // These totals describe the outer layer only. They are kept until after the RNP run, where
  // larger counts reported by RNP reveal a nested layer.
  std::size_t pkesks = 0;
  std::size_t skesks = 0;
  std::size_t containers = 0;
  for (const detail::PacketHeader& p : *packets) {
    if (p.tag == detail::kTagSymmetricallyEncrypted && policy.reject_symmetrically_encrypted_data) {
      return fail(MailErrorKind::PolicyViolation, kPolicyRejects);
    }
    if (p.tag == detail::kTagPkesk) ++pkesks;
    if (p.tag == detail::kTagSkesk) ++skesks;
    if (p.tag == detail::kTagSeipd || p.tag == detail::kTagAead) ++containers;
  }
  // Without a container the first packet picks the error. A message that starts with a literal or
  // signature packet is readable but not encrypted, so it gives EncryptionRequired; one that
  // starts with some other packet, such as a key, gives MessageParseFailed.
  if (containers == 0) {
    const int first = packets->front().tag;
    const bool message_like = first == detail::kTagSignature || first == detail::kTagOnePassSignature ||
                              first == detail::kTagCompressed || first == detail::kTagLiteral ||
                              first == detail::kTagMarker;
    if (!message_like) return fail(MailErrorKind::MessageParseFailed, kNotParsed);
    return fail(MailErrorKind::EncryptionRequired,
                "input contained no encryption container; it was not an encrypted message");
  }
  // Two containers side by side are refused here; containers nested inside one another become
  // visible only after decryption.
  if (containers > 1) return fail(MailErrorKind::MessageParseFailed, kNotParsed);

  // The session key may come only from the identity's permitted keys.
  auto ffi = detail::load_certificate(identity, time);
  if (!ffi) return fail(MailErrorKind::EncryptionKeyMissing, "certificate has no usable decryption key");
  const auto info = detail::analyze_certificate(*ffi, identity.fingerprint(), time, policy);
  if (!info) return fail(MailErrorKind::EncryptionKeyMissing, "certificate has no usable decryption key");
  const DecryptionKeys keys = decryption_keys(*info);
  if (keys.usable.empty()) {
    if (keys.locked_seen) {
      return fail(MailErrorKind::VaultLocked, "decryption key is locked; unlock the certificate first");
    }
    return fail(MailErrorKind::EncryptionKeyMissing, "certificate has no usable decryption key");
  }
  // A message encrypted only to a password has SKESK packets but no PKESK, so it ends here even
  // though the identity has a usable key.
  if (pkesks == 0) return fail(MailErrorKind::EncryptionKeyMissing, kNoKeyForMessage);
  // Strips the secret part from each key that did not make the usable list, locked keys included.
  // RNP picks the decryption key by itself, so this must happen before the run; otherwise it could
  // use a key that decryption_keys turned down.
  for (const detail::KeyInfo& k : info->keys) {
    if (!k.has_secret || std::find(keys.usable.begin(), keys.usable.end(), k.fingerprint) != keys.usable.end()) {
      continue;
    }
    detail::KeyHandle key = ffi->locate_fingerprint(k.fingerprint);
    if (key) rnp_key_remove(key.get(), RNP_KEY_REMOVE_SECRET);
  }
  detail::offer_signer_certificates(*ffi, known_certificates);

  auto input = detail::Input::from_memory(binary);
  // Without compression the plaintext is a little smaller than the ciphertext.
  detail::SecureOutput output(kMaxMessageBytes, binary.size());
  if (!input || !output.ok()) return fail(MailErrorKind::Internal, "openpgp stream could not be set up");
  VerifyOp verify;
  if (rnp_op_verify_create(&verify.op, ffi->get(), input->get(), output.get()) != RNP_SUCCESS) {
    return fail(MailErrorKind::MessageParseFailed, kNotParsed);
  }
  // The result code is not judged yet. It cannot tell a missing key from damaged data or a bad
  // signature by itself, so the recipient, protection and signature facts are collected first.
  const rnp_result_t rc = rnp_op_verify_execute(verify.op);
  rnp_output_finish(output.get());

  // Stays null when RNP reports no recipient key as used, which the checks below read as "no key
  // for this message".
  rnp_recipient_handle_t used = nullptr;
  rnp_op_verify_get_used_recipient(verify.op, &used);
  char* mode_text = nullptr;
  char* cipher_text = nullptr;
  bool integrity_valid = false;
  rnp_op_verify_get_protection_info(verify.op, &mode_text, &cipher_text, &integrity_valid);
  const std::string mode = detail::take_string(mode_text);
  const std::string cipher = detail::take_string(cipher_text);
  std::size_t signatures = 0;
  rnp_op_verify_get_signature_count(verify.op, &signatures);
  const std::size_t produced = output.bytes().size();

  // Signature failures alone make RNP report an error; they are verdicts, not failures.
  const bool only_signature_trouble = (rc == RNP_ERROR_SIGNATURE_INVALID || rc == RNP_ERROR_SIGNATURE_EXPIRED ||
                                       rc == RNP_ERROR_KEY_NOT_FOUND || rc == RNP_ERROR_SIGNATURE_UNKNOWN) &&
                                      signatures > 0 && used != nullptr && integrity_valid;
  // A signature error code is let through only if a signature was seen, a recipient key was used
  // and integrity was confirmed. For real failures the order of the tests matters: a missing key
  // comes first, and overflow comes before integrity, so a run that hit the size cap is not
  // reported as altered ciphertext.
  if (rc != RNP_SUCCESS && !only_signature_trouble) {
    if (used == nullptr) return fail(MailErrorKind::EncryptionKeyMissing, kNoKeyForMessage);
    if (output.overflowed()) return fail(MailErrorKind::AttachmentIntegrityFailed, kStreamFailed);
    if (rc == RNP_ERROR_MAC_INVALID || (mode != "none" && !integrity_valid)) {
      return fail(MailErrorKind::AttachmentIntegrityFailed, kIntegrityFailed);
    }
    return std::unexpected(structure_failure(produced));
  }
  // Catches a run that was accepted although no recipient key was used or no protection was
  // applied. Its plaintext must not be presented as decrypted mail.
  if (used == nullptr || mode == "none") {
    return fail(MailErrorKind::EncryptionRequired,
                "input contained no encryption container; it was not an encrypted message");
  }
  // RNP opens nested encryption by itself and then reports the outer layer's integrity as
  // unconfirmed although the whole run succeeded: that, or more recipients or password
  // packets than the outer layer holds, means a second container.
  std::size_t recipients = 0;
  // For example, if the walk counted one PKESK and RNP reports two recipients, the second belongs
  // to an inner container, and the message is refused even though it decrypted.
  rnp_op_verify_get_recipient_count(verify.op, &recipients);
  std::size_t symencs = 0;
  rnp_op_verify_get_symenc_count(verify.op, &symencs);
  state.encryption_layers = 1;
  if (recipients > pkesks || symencs > skesks || (rc == RNP_SUCCESS && !integrity_valid)) {
    return std::unexpected(structure_failure(produced));
  }
  if (!integrity_valid) return fail(MailErrorKind::AttachmentIntegrityFailed, kIntegrityFailed);
  // Encryption without integrity protection, or a cipher under the floor, is refused outright.
  if (mode == "cfb" || (policy.reject_triple_des && cipher == RNP_ALGNAME_TRIPLEDES)) {
    return fail(MailErrorKind::PolicyViolation, kPolicyRejects);
  }

  state.encrypted = true;
  // The view text is built from these numbers, not from RNP's names. AES-256 in mode "aead-ocb"
  // becomes 9 and 2 and reads "AES-256 + OCB (AEAD)"; when no AEAD number is set, the same cipher
  // reads "AES-256 + MDC".
  state.symmetric_algorithm = symmetric_id(cipher);
  if (mode == "aead-ocb") state.aead_algorithm = 2;
  if (mode == "aead-eax") state.aead_algorithm = 1;
  // Reads the signature results out of the operation, so it must run while verify is alive and
  // before the status, fingerprint and warnings are taken from state.
  detail::check_message_signatures(state, verify.op);

  // Hands the plaintext over to the result. Its size was read into produced beforehand, and output
  // is not used again after this.
  DecryptedMessage result{output.take(), SecurityView{}};
  SecurityView& view = result.security;
  view.scheme = EncryptionScheme::OpenPgp;
  view.body_encrypted = true;
  // The scheme covers the body and attachments only, so the subject is reported as readable, in
  // agreement with the warning added below.
  view.subject_encrypted = false;
  view.attachments_encrypted = true;
  view.signature = state.signature;
  view.signing_key_fingerprint = state.signing_key_fingerprint;
  if (state.symmetric_algorithm) {
    std::string detail_text = symmetric_algorithm_name(*state.symmetric_algorithm);
    if (state.aead_algorithm) {
      detail_text += " + " + aead_algorithm_name(*state.aead_algorithm) + " (AEAD)";
    } else {
      detail_text += " + MDC";
    }
    view.algorithm_detail = std::move(detail_text);
  }
  // Warnings from the signature check come first, then the fixed notice about visible metadata,
  // then the notice for a missing signature.
  view.warnings = std::move(state.warnings);
  view.warnings.emplace_back(
      "OpenPGP encrypts the message body. The Subject line, and who wrote to whom, stayed visible to the mail "
      "providers.");
  if (view.signature == SignatureStatus::Absent) {
    view.warnings.emplace_back("This message carried no signature, so its sender is unverified.");
  }
  return result;
}

Result<DecryptedMessage> decrypt_message_now(std::span<const std::uint8_t> ciphertext, const Certificate& identity,
                                             std::span<const KnownCertificate> known_certificates,
                                             const std::optional<MailboxAddress>& sender) {
  // The clock is read once, so the key analysis, the keyring and the signature check all work with
  // the same moment.
  return decrypt_message(ciphertext, identity, known_certificates, sender, reference_now());
}

}  // namespace larkspine::mail::openpgp
