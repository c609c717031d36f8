/*
 * Imports, checks, unlocks, exports and generates OpenPGP certificates, and selects the key to
 * encrypt or sign with. A Certificate is held as bytes, so the operations that look inside load it
 * into a fresh RNP keyring first. Imports pass through import_blob, which puts the cheap checks
 * before the library's parser. The selection functions run analyse, then usable on the primary
 * key, and then choose the newest suitable key; skipping usable would let keys of a revoked
 * certificate through. Generation ends by installing the new certificate as the engine's identity.
 */
#include <larkspine/mail/openpgp/certificate.hpp>
#include <larkspine/mail/openpgp/engine.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "keys/analysis.hpp"
#include "keys/errors.hpp"
#include "packets/walker.hpp"
#include "rnp/ffi.hpp"

namespace larkspine::mail::openpgp {
namespace {

using detail::fail;

constexpr std::string_view kRevoked = "certificate is revoked; it may not be used for new messages";
constexpr std::string_view kNoSelfSignature = "certificate has no valid self-signature under the current policy";
constexpr std::string_view kNotAlive = "certificate has expired; it may not be used for new messages";

// Takes a blob, armored or binary, that holds exactly one certificate. Most failures share one
// short diagnostic, so the caller learns that the blob was refused but not which step refused it.
Result<Certificate> import_blob(std::span<const std::uint8_t> blob, bool private_key) {
  if (auto size = check_import_size(blob); !size) return std::unexpected(size.error());
  const std::string_view not_parsed = private_key ? "private key did not parse" : "certificate did not parse";
  // Several armor blocks are refused before dearmoring, so that no block is dropped without
  // notice.
  if (detail::count_armor_blocks(blob) > 1) return fail(MailErrorKind::ImportRejected, not_parsed);
  auto binary = detail::dearmor_if_needed(blob);
  if (!binary || binary->empty()) return fail(MailErrorKind::ImportRejected, not_parsed);
  // Our own walk counts the raw packets before the library builds anything from them.
  const auto shape = detail::certificate_shape(*binary);
  // Exactly one primary key is required, as a Certificate carries one fingerprint; old key
  // versions are refused as well.
  if (!shape || shape->primary_keys != 1 || shape->old_key_version) {
    return fail(MailErrorKind::ImportRejected, not_parsed);
  }
  // The bounds are inclusive: a certificate with exactly kMaxUserIds user IDs passes, and the
  // subkey bound below works the same way.
  if (shape->user_ids > kMaxUserIds) {
    return fail(MailErrorKind::ImportRejected, "certificate carries more user IDs than the bound allows");
  }
  if (shape->subkeys > kMaxSubkeys) {
    return fail(MailErrorKind::ImportRejected, "certificate carries more subkeys than the bound allows");
  }
  auto ffi = detail::Ffi::create(std::nullopt);
  if (!ffi) return fail(MailErrorKind::Internal, "openpgp keyring could not be created");
  // Secret packets are admitted even for a public import; the export further down then leaves them
  // out.
  if (ffi->import_keys(*binary, true) != RNP_SUCCESS) return fail(MailErrorKind::ImportRejected, not_parsed);
  const auto primaries = ffi->primary_fingerprints();
  // Checked again on what the library really loaded, which may differ from the packet count above.
  if (primaries.size() != 1) return fail(MailErrorKind::ImportRejected, not_parsed);
  const std::string fingerprint = detail::upper_hex(primaries.front());
  detail::KeyHandle primary = ffi->locate_fingerprint(fingerprint);
  if (!primary) return fail(MailErrorKind::ImportRejected, not_parsed);

  if (!private_key) {
    // Re-exporting without secrets means that a private key given to import_certificate is stored
    // as its public part alone.
    auto exported = detail::export_key(primary, false, false);
    if (!exported) return fail(MailErrorKind::ImportRejected, not_parsed);
    return Certificate(std::move(*exported), fingerprint, false);
  }
  const auto info = detail::analyze_certificate(*ffi, fingerprint, reference_now(), openpgp_policy());
  if (!info) return fail(MailErrorKind::ImportRejected, not_parsed);
  // GnuPG stubs do not count here, because analyze_certificate clears has_secret for them; a blob
  // with nothing but stubs is refused.
  const bool any_secret =
      std::any_of(info->keys.begin(), info->keys.end(), [](const detail::KeyInfo& k) { return k.has_secret; });
  if (!any_secret) {
    return fail(MailErrorKind::ImportRejected,
                "blob contains no secret key material; import it as a public key instead");
  }
  // Unlike the public path, this keeps the dearmored input bytes and not a fresh export.
  return Certificate(std::move(*binary), fingerprint, true);
}

// Keeps the keyring next to the findings drawn from it, because select_signing_keypair looks its
// chosen key up in that same keyring.
struct Analysed {
  detail::Ffi ffi;
  detail::CertificateInfo info;
};

// A certificate that cannot be loaded or read is reported like one without a valid self-signature.
Result<Analysed> analyse(const Certificate& cert, ReferenceTime time) {
  auto ffi = detail::load_certificate(cert, time);
  if (!ffi) return fail(MailErrorKind::EncryptionKeyMissing, kNoSelfSignature);
  auto info = detail::analyze_certificate(*ffi, cert.fingerprint(), time, openpgp_policy());
  if (!info) return fail(MailErrorKind::EncryptionKeyMissing, kNoSelfSignature);
  return Analysed{std::move(*ffi), std::move(*info)};
}

// Looks at the primary key alone, since no subkey may be used when the primary fails. The order
// sets the message: a key both revoked and expired is reported as revoked. Weak primaries fail the
// bound check, as analyze_certificate clears bound for them.
Result<void> usable(const detail::CertificateInfo& info) {
  const detail::KeyInfo& primary = info.keys.front();
  if (primary.revoked) return fail(MailErrorKind::PolicyViolation, kRevoked);
  if (!primary.bound) return fail(MailErrorKind::EncryptionKeyMissing, kNoSelfSignature);
  if (!primary.alive) return fail(MailErrorKind::EncryptionKeyMissing, kNotAlive);
  return {};
}

// Newest by creation time; on a tie the later key in certificate order.
const detail::KeyInfo* newest(const std::vector<const detail::KeyInfo*>& candidates) {
  const detail::KeyInfo* best = nullptr;
  for (const detail::KeyInfo* k : candidates) {
    if (best == nullptr || k->creation >= best->creation) best = k;
  }
  return best;
}

// Judges one key by itself; callers must have passed the primary through usable first.
bool usable_key(const detail::KeyInfo& k) { return k.bound && k.alive && !k.revoked; }

}  // namespace

// Cut to whole seconds, the resolution of OpenPGP timestamps.
ReferenceTime reference_now() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

OpenPgpPolicy openpgp_policy() { return OpenPgpPolicy{}; }

// Runs before any parsing, so an oversized blob costs no more than this comparison. A blob of
// exactly kMaxKeyBlobBytes is accepted.
Result<void> check_import_size(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return fail(MailErrorKind::ImportRejected, "empty key blob");
  if (blob.size() > kMaxKeyBlobBytes) {
    return fail(MailErrorKind::ImportRejected, "key blob exceeds the import size bound; refused before parsing");
  }
  return {};
}

Result<Certificate> import_certificate(std::span<const std::uint8_t> blob) { return import_blob(blob, false); }

Result<Certificate> import_private_key(std::span<const std::uint8_t> blob) { return import_blob(blob, true); }

Result<void> check_certificate_usable(const Certificate& cert, ReferenceTime time) {
  auto analysed = analyse(cert, time);
  if (!analysed) return std::unexpected(analysed.error());
  return usable(analysed->info);
}

// Reports every failure to find a key as EncryptionKeyMissing, so callers have one kind to handle.
Result<SelectedKey> select_encryption_key(const Certificate& cert, ReferenceTime time) {
  auto analysed = analyse(cert, time);
  if (!analysed) return std::unexpected(analysed.error());
  if (auto ok = usable(analysed->info); !ok) {
    const std::string diagnostic = truncate_with_ellipsis(ok.error().diagnostic.value_or(""), 512);
    // The kind from usable is replaced, so a revoked certificate shows here as
    // EncryptionKeyMissing and not PolicyViolation. The reason survives in the diagnostic, cut to
    // 512.
    return fail(MailErrorKind::EncryptionKeyMissing, diagnostic);
  }
  std::vector<const detail::KeyInfo*> candidates;
  for (const detail::KeyInfo& k : analysed->info.keys) {
    // The flag for encrypting communications is required; one for storage alone is not enough. A
    // key generated below has 0x0C, and 0x0C & 0x04 is nonzero, so it qualifies. The primary key
    // is a candidate too if it carries the flag.
    if (usable_key(k) && (k.flags & detail::kFlagEncryptCommunications) != 0) candidates.push_back(&k);
  }
  const detail::KeyInfo* chosen = newest(candidates);
  if (chosen == nullptr) {
    return fail(MailErrorKind::EncryptionKeyMissing,
                "no encryption-capable subkey that is alive, unrevoked and policy-acceptable");
  }
  return SelectedKey{chosen->fingerprint, chosen->creation};
}

Result<SigningKeyPair> select_signing_keypair(const Certificate& cert, ReferenceTime time) {
  auto analysed = analyse(cert, time);
  if (!analysed) return std::unexpected(analysed.error());
  // Here the error from usable is passed on unchanged, so revocation keeps its PolicyViolation
  // kind.
  if (auto ok = usable(analysed->info); !ok) return std::unexpected(ok.error());
  std::vector<const detail::KeyInfo*> candidates;
  for (const detail::KeyInfo& k : analysed->info.keys) {
    if (usable_key(k) && (k.flags & detail::kFlagSign) != 0 && k.has_secret) candidates.push_back(&k);
  }
  const detail::KeyInfo* chosen = newest(candidates);
  if (chosen == nullptr) {
    return fail(MailErrorKind::EncryptionKeyMissing, "no usable signing key with secret material available");
  }
  // Tested after the choice, not as a filter: if the newest signing key is locked, the caller is
  // asked to unlock it even when an older one is open.
  if (chosen->secret_locked) {
    return fail(MailErrorKind::VaultLocked, "signing key is locked; unlock the certificate first");
  }
  detail::KeyHandle key = analysed->ffi.locate_fingerprint(chosen->fingerprint);
  if (!key) return fail(MailErrorKind::Internal, "signing keypair construction failed");
  return SigningKeyPair{cert, chosen->fingerprint};
}

// Returns a new certificate whose secrets are no longer protected, so the result must be handled
// as open key material. Work happens in a temporary keyring: if one key fails to open, the call
// fails as a whole and the input stays as it was.
Result<Certificate> unlock_secret_keys(const Certificate& cert, std::span<const std::uint8_t> passphrase) {
  auto ffi = detail::load_certificate(cert, std::nullopt);
  if (!ffi) return fail(MailErrorKind::Internal, "key unlock failed");
  const auto info = detail::analyze_certificate(*ffi, cert.fingerprint(), reference_now(), openpgp_policy());
  if (!info) return fail(MailErrorKind::Internal, "key unlock failed");
  // RNP takes a C string; a passphrase with a NUL inside can open nothing.
  SecureBytes secret(passphrase.begin(), passphrase.end());
  // Must be computed before the terminator is appended, or it would be true for every passphrase.
  // Without the test, bytes "ab", NUL, "cd" would be tried as just "ab".
  const bool has_nul = std::find(secret.begin(), secret.end(), std::uint8_t{0}) != secret.end();
  secret.push_back(0);
  bool decrypted_any = false;
  for (const detail::KeyInfo& k : info->keys) {
    if (!k.has_secret || !k.secret_locked) continue;
    detail::KeyHandle key = ffi->locate_fingerprint(k.fingerprint);
    if (has_nul || !key || rnp_key_unprotect(key.get(), reinterpret_cast<const char*>(secret.data())) != RNP_SUCCESS) {
      return fail(MailErrorKind::VaultPassphraseInvalid, "secret key did not unlock with the supplied passphrase");
    }
    decrypted_any = true;
  }
  // With no locked secret the passphrase is not tried at all, so success here does not confirm
  // that it was right.
  if (!decrypted_any) return cert;
  detail::KeyHandle primary = ffi->locate_fingerprint(cert.fingerprint());
  auto exported = primary ? detail::export_key(primary, true, false) : std::nullopt;
  if (!exported) return fail(MailErrorKind::Internal, "key unlock failed");
  return Certificate(std::move(*exported), cert.fingerprint(), true);
}

// Confirms just that the key is still present in the certificate; expiry, revocation and flags are
// not judged again. The fingerprint must be in upper case, as SelectedKey holds it.
Result<void> recheck_encryption_key(const Certificate& cert, std::string_view key_fingerprint, ReferenceTime time) {
  auto ffi = detail::load_certificate(cert, time);
  if (ffi) {
    for (const detail::KeyHandle& key : detail::certificate_keys(*ffi, cert.fingerprint())) {
      char* fpr = nullptr;
      if (rnp_key_get_fprint(key.get(), &fpr) == RNP_SUCCESS &&
          detail::upper_hex(detail::take_string(fpr)) == key_fingerprint) {
        return {};
      }
    }
  }
  return fail(MailErrorKind::Internal, "subkey vanished between lookups");
}

// Asking for secrets from a certificate that has none is not an error; the public form is
// returned.
Result<SecureBytes> serialize_certificate(const Certificate& cert, bool include_secret, bool armored) {
  auto ffi = detail::load_certificate(cert, std::nullopt);
  if (!ffi) return fail(MailErrorKind::Internal, "key serialisation failed");
  detail::KeyHandle primary = ffi->locate_fingerprint(cert.fingerprint());
  auto exported = primary ? detail::export_key(primary, include_secret && cert.has_secret(), armored) : std::nullopt;
  if (!exported) return fail(MailErrorKind::Internal, "key serialisation failed");
  return std::move(*exported);
}

Result<Certificate> public_part(const Certificate& cert) {
  auto bytes = serialize_certificate(cert, false, false);
  if (!bytes) return std::unexpected(bytes.error());
  return Certificate(std::move(*bytes), cert.fingerprint(), false);
}

// Identity and address are replaced together, so that the engine does not pair a key with another
// account address.
void set_engine_identity(AccountPgpEngine& engine, Certificate identity, MailboxAddress own_address) {
  engine.identity = std::move(identity);
  engine.own_address = std::move(own_address);
}

// The unlock_identity hook, when set, runs on each call, and its result is not stored in the
// engine, so opened secrets live just as long as the returned value. Without a hook the identity
// is returned as installed.
Result<Certificate> identity_with_open_secrets(const AccountPgpEngine& engine) {
  if (!engine.identity) return fail(MailErrorKind::PolicyViolation, "no identity is installed");
  if (engine.unlock_identity) return engine.unlock_identity(*engine.identity);
  return *engine.identity;
}

// Creates an EdDSA primary key and a Curve25519 encryption subkey, neither expiring, and returns
// the fingerprint in upper case. The engine changes in the last step alone, so a failure leaves
// the previous identity in place.
Result<std::string> generate_account_key(AccountPgpEngine& engine, MailboxAddress own_address) {
  const auto failed = [] { return fail(MailErrorKind::Internal, "key generation failed"); };
  auto ffi = detail::Ffi::create(std::nullopt);
  if (!ffi) return failed();
  // Primary: certify and sign (0x03); RNP writes the subkey's "encrypt" as 0x0C (both encryption flags).
  nlohmann::json request = {
      {"primary",
       {{"type", "EDDSA"},
        {"userid", own_address.canonical_display},
        {"usage", {"sign", "certify"}},
        {"expiration", 0}}},
      {"sub", {{"type", "ECDH"}, {"curve", "Curve25519"}, {"usage", {"encrypt"}}, {"expiration", 0}}},
  };
  char* results = nullptr;
  const std::string text = request.dump();
  if (rnp_generate_key_json(ffi->get(), text.c_str(), &results) != RNP_SUCCESS) return failed();
  // RNP's JSON result is released unread; the fingerprint is taken from the keyring, which holds
  // nothing but the new key.
  rnp_buffer_destroy(results);
  const auto primaries = ffi->primary_fingerprints();
  if (primaries.size() != 1) return failed();
  const std::string fingerprint = detail::upper_hex(primaries.front());
  detail::KeyHandle primary = ffi->locate_fingerprint(fingerprint);
  auto exported = primary ? detail::export_key(primary, true, false) : std::nullopt;
  if (!exported) return failed();
  // The address is moved from here, which is possible because the request above has already copied
  // its display form.
  set_engine_identity(engine, Certificate(std::move(*exported), fingerprint, true), std::move(own_address));
  return fingerprint;
}

}  // namespace larkspine::mail::openpgp
