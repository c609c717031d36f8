/*
 * Drives importing, judging, unlocking and generating OpenPGP certificates, using fixture files
 * and keys made on the spot. Most tests follow one path: hand over a blob or certificate, take the
 * result, then compare either its value or the error's kind and exact diagnostic text. Usability
 * and key selection receive a reference time as an argument, so verdicts on expiry do not drift
 * with the clock. Two tests step outside the library: one builds a key with RNP directly, the
 * other lets gpg read the generated public key as an independent witness.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <larkspine/mail/openpgp/certificate.hpp>
#include <larkspine/mail/openpgp/engine.hpp>

#include "fixtures.hpp"
#include "packets/walker.hpp"
#include "rnp/ffi.hpp"

namespace larkspine::mail::openpgp {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// One refused import. The private_key flag picks which of the two import functions receives the
// blob; the kind and the whole diagnostic must both match.
struct ImportCase {
  const char* name;
  std::vector<std::uint8_t> blob;
  bool private_key;
  MailErrorKind kind;
  const char* diagnostic;
};

// Filler of n bytes for the size checks. Its content plays no part, because the bound is applied
// before parsing.
std::vector<std::uint8_t> repeat(std::size_t n) { return std::vector<std::uint8_t>(n, 'A'); }

TEST(ImportCertificate, RefusesWhatTheBoundsAndParserForbid) {
  // 262145 is 256 * 1024 + 1, so the oversized rows lie a single byte past that size. The row that
  // exceeds both counts pins the order of the checks: it goes through the private import, yet
  // expects the user ID text, so user IDs are counted before subkeys and before the search for
  // secret material.
  const std::vector<ImportCase> cases = {
      {"empty", {}, false, MailErrorKind::ImportRejected, "empty key blob"},
      {"empty private", {}, true, MailErrorKind::ImportRejected, "empty key blob"},
      {"oversized", repeat(262145), false, MailErrorKind::ImportRejected,
       "key blob exceeds the import size bound; refused before parsing"},
      {"oversized private", repeat(262145), true, MailErrorKind::ImportRejected,
       "key blob exceeds the import size bound; refused before parsing"},
      {"garbage", bytes_of("not a key at all"), false, MailErrorKind::ImportRejected, "certificate did not parse"},
      {"garbage private", bytes_of("not a key at all"), true, MailErrorKind::ImportRejected,
       "private key did not parse"},
      {"two armored", read_fixture("two-certs.pub.asc"), false, MailErrorKind::ImportRejected,
       "certificate did not parse"},
      {"two binary", read_fixture("two-certs.pub.pgp"), false, MailErrorKind::ImportRejected,
       "certificate did not parse"},
      {"65 user IDs", read_fixture("uids-65.pub.pgp"), false, MailErrorKind::ImportRejected,
       "certificate carries more user IDs than the bound allows"},
      {"65 subkeys", read_fixture("subkeys-65.pub.pgp"), false, MailErrorKind::ImportRejected,
       "certificate carries more subkeys than the bound allows"},
      {"both over, user IDs first", read_fixture("both-65.pub.pgp"), true, MailErrorKind::ImportRejected,
       "certificate carries more user IDs than the bound allows"},
      {"public as private", read_fixture("alice.pub.asc"), true, MailErrorKind::ImportRejected,
       "blob contains no secret key material; import it as a public key instead"},
  };
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.private_key ? import_private_key(c.blob) : import_certificate(c.blob);
    // A row that imports by mistake ends the whole test here, since error() must not be read from
    // a result that holds a value. The trace above names the row.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.kind);
    EXPECT_EQ(diagnostic_of(result.error()), c.diagnostic);
  }
}

// A keyring's log descriptor is its own, closed with it (here when the
// thread's pool of keyrings goes): the descriptors the process opened between
// two keyrings' lives all stay open.
TEST(Keyring, ClosesOnlyItsOwnLogDescriptor) {
  // Creates and drops a keyring inside a short-lived thread. join waits for that thread to finish,
  // so whatever is kept per thread is gone by the time the lambda returns.
  const auto keyring_on_a_thread = [] { std::thread([] { EXPECT_TRUE(detail::Ffi::create(std::nullopt)); }).join(); };
  keyring_on_a_thread();
  std::vector<int> mine;
  // open hands out the lowest free number. If the first keyring released its descriptor, one of
  // these eight takes that number over, and a later second close of the remembered number would
  // hit it. Opening them before the first keyring would miss that case.
  for (int i = 0; i < 8; ++i) mine.push_back(::open("/dev/null", O_RDWR | O_CLOEXEC));
  keyring_on_a_thread();
  for (const int fd : mine) {
    // F_GETFD gives -1 for a descriptor that is no longer open, so it tests for life without
    // reading or changing anything.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "a keyring closed descriptor " << fd;
    ::close(fd);
  }
}

TEST(ImportCertificate, SizeBoundIsInclusive) {
  // An armored certificate padded with trailing blank lines to exactly the bound.
  auto blob = read_fixture("alice.pub.asc");
  // Blank lines after the armor do not change the key, so the length is the one thing under test.
  blob.resize(kMaxKeyBlobBytes, '\n');
  auto cert = import_certificate(blob);
  ASSERT_TRUE(cert.has_value()) << diagnostic_of(cert.error());
  // This makes kMaxKeyBlobBytes + 1, the smallest size refused, with the same key inside.
  blob.push_back('\n');
  EXPECT_EQ(diagnostic_of(import_certificate(blob).error()),
            "key blob exceeds the import size bound; refused before parsing");
}

// The accepted side of both count limits: the refusal table uses 65, this fixture 64 of each, so
// an off-by-one in either comparison breaks one of the two tests. The counts are read back from
// the imported packets, which also shows that nothing was trimmed on the way in.
TEST(ImportCertificate, SixtyFourUserIdsAndSubkeysImport) {
  auto cert = import_certificate(read_fixture("bounds-64.pub.pgp"));
  ASSERT_TRUE(cert.has_value()) << diagnostic_of(cert.error());
  const auto shape = detail::certificate_shape(cert->packets());
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->user_ids, 64u);
  EXPECT_EQ(shape->subkeys, 64u);
}

// A secret key given to the public import is accepted, but the result is public. The packets are
// walked as well, so the claim does not rest on has_secret alone. The fingerprint still matches
// the public file because it is computed from public key material.
TEST(ImportCertificate, PrivateKeyPassedAsCertificateLosesItsSecrets) {
  auto cert = import_certificate(read_fixture("ours.sec.asc"));
  ASSERT_TRUE(cert.has_value()) << diagnostic_of(cert.error());
  EXPECT_FALSE(cert->has_secret());
  const auto shape = detail::certificate_shape(cert->packets());
  ASSERT_TRUE(shape.has_value());
  EXPECT_FALSE(shape->secret_packets);
  EXPECT_EQ(cert->fingerprint(), load_cert("ours.pub.asc").fingerprint());
  // A version 4 fingerprint is a 20-byte SHA-1 digest, written as 40 hex digits.
  EXPECT_EQ(cert->fingerprint().size(), 40u);
}

TEST(ImportPrivateKey, AcceptsSecretOfASubkeyOnly) {
  auto cert = import_private_key(read_fixture("alice-subkey-only.sec.asc"));
  ASSERT_TRUE(cert.has_value()) << diagnostic_of(cert.error());
  // has_secret holds although the primary's own secret is absent, so it says nothing about the
  // ability to sign. A caller learns that from select_signing_keypair.
  EXPECT_TRUE(cert->has_secret());
  // The primary's secret is a stub, so nothing can sign.
  auto signing = select_signing_keypair(*cert, reference_now());
  ASSERT_FALSE(signing.has_value());
  EXPECT_EQ(diagnostic_of(signing.error()), "no usable signing key with secret material available");
}

// An empty kind means the certificate must be accepted; the diagnostic of such a row is not
// compared.
struct UsableCase {
  const char* fixture;
  std::optional<MailErrorKind> kind;
  const char* diagnostic;
};

TEST(CheckCertificateUsable, JudgesRevocationSelfSignatureAndLiveness) {
  // Revocation is a PolicyViolation, while expiry and a missing valid self-signature are
  // EncryptionKeyMissing. A caller can therefore tell a withdrawn key from one that has lapsed or
  // does not yet count.
  const std::vector<UsableCase> cases = {
      {"alice.pub.asc", std::nullopt, ""},
      {"rsa3072.pub.asc", std::nullopt, ""},
      {"revoked.pub.asc", MailErrorKind::PolicyViolation,
       "certificate is revoked; it may not be used for new messages"},
      {"expired.pub.asc", MailErrorKind::EncryptionKeyMissing,
       "certificate has expired; it may not be used for new messages"},
      // Its self-signatures are dated in 2040, so none is valid now.
      {"future.pub.asc", MailErrorKind::EncryptionKeyMissing,
       "certificate has no valid self-signature under the current policy"},
      // RSA under 2048 bits is below the policy floor: its self-signature does not count.
      {"rsa1024.pub.asc", MailErrorKind::EncryptionKeyMissing,
       "certificate has no valid self-signature under the current policy"},
  };
  for (const UsableCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto result = check_certificate_usable(load_cert(c.fixture), reference_now());
    // Accepted rows end here, because the checks below read error(), which a successful result
    // does not have.
    if (!c.kind) {
      EXPECT_TRUE(result.has_value()) << diagnostic_of(result.error());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, *c.kind);
    EXPECT_EQ(diagnostic_of(result.error()), c.diagnostic);
  }
}

// The same two files are rejected at reference_now in the table above and pass here because the
// time argument has moved. 2240611200 is the first second of 2041, after the signatures dated
// 2040; 1580000000 lies before the other certificate's expiry.
TEST(CheckCertificateUsable, ReferenceTimeDecidesLiveness) {
  const Certificate future = load_cert("future.pub.asc");
  EXPECT_TRUE(check_certificate_usable(future, at(2240611200)).has_value());  // 2041
  const Certificate expired = load_cert("expired.pub.asc");
  EXPECT_TRUE(check_certificate_usable(expired, at(1580000000)).has_value());  // January 2020
}

// One revoked certificate, two kinds: encryption selection reports EncryptionKeyMissing, where
// check_certificate_usable says PolicyViolation with the same text, while signing selection keeps
// PolicyViolation. Code that branches on the kind has to know which function it called.
TEST(SelectEncryptionKey, ReportsUnusableCertificatesAsMissingKey) {
  auto revoked = select_encryption_key(load_cert("revoked.pub.asc"), reference_now());
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().code, MailErrorKind::EncryptionKeyMissing);
  EXPECT_EQ(diagnostic_of(revoked.error()), "certificate is revoked; it may not be used for new messages");

  auto signing = select_signing_keypair(load_cert("revoked.pub.asc"), reference_now());
  ASSERT_FALSE(signing.has_value());
  EXPECT_EQ(signing.error().code, MailErrorKind::PolicyViolation);
}

// The expected text speaks of subkeys and not of the certificate, so both files must get past the
// checks on the certificate and fail in the search for a subkey.
TEST(SelectEncryptionKey, SkipsStorageOnlyAndExpiredSubkeys) {
  for (const char* fixture : {"storage-only.pub.pgp", "expired-subkey.pub.asc"}) {
    SCOPED_TRACE(fixture);
    auto result = select_encryption_key(load_cert(fixture), reference_now());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, MailErrorKind::EncryptionKeyMissing);
    EXPECT_EQ(diagnostic_of(result.error()),
              "no encryption-capable subkey that is alive, unrevoked and policy-acceptable");
  }
}

TEST(SelectEncryptionKey, EqualCreationTimesPickTheLaterSubkey) {
  std::istringstream lines(read_fixture_text("equal-time.fpr"));
  std::vector<std::string> fingerprints;
  for (std::string line; std::getline(lines, line);) fingerprints.push_back(line);
  // Entry 0 is the primary and entry 2 the subkey that must win. With equal creation times age
  // cannot decide, so position does.
  ASSERT_EQ(fingerprints.size(), 3u);
  const Certificate cert = load_cert("equal-time.pub.pgp");
  EXPECT_EQ(cert.fingerprint(), fingerprints[0]);
  auto chosen = select_encryption_key(cert, reference_now());
  ASSERT_TRUE(chosen.has_value()) << diagnostic_of(chosen.error());
  EXPECT_EQ(chosen->fingerprint, fingerprints[2]);
  EXPECT_TRUE(recheck_encryption_key(cert, chosen->fingerprint, reference_now()).has_value());
  // Two extra digits make a fingerprint too long to match a real key, which stands in for a subkey
  // that is gone. The kind is Internal because the fingerprint should come from an earlier
  // selection, so a miss is an inconsistency and not bad input.
  auto vanished = recheck_encryption_key(cert, fingerprints[0] + "00", reference_now());
  ASSERT_FALSE(vanished.has_value());
  EXPECT_EQ(vanished.error().code, MailErrorKind::Internal);
  EXPECT_EQ(diagnostic_of(vanished.error()), "subkey vanished between lookups");
}

TEST(SelectEncryptionKey, Sha1SelfSignaturesFollowTheLibraryDefaults) {
  // RNP 0.16.3 still accepts SHA-1 in key signatures; the policy adds no rule of its own here.
  EXPECT_TRUE(select_encryption_key(load_cert("sha1-only.pub.pgp"), reference_now()).has_value());
}

TEST(UnlockSecretKeys, DecryptsWithTheRightPassphraseOnly) {
  // unlock_secret_keys returns a separate certificate and leaves this const one as it was, so the
  // failed attempt has no effect on the one after it.
  const Certificate locked = load_cert("ours.sec.asc");
  auto before = select_signing_keypair(locked, reference_now());
  ASSERT_FALSE(before.has_value());
  // Locked secrets have their own kind, apart from missing ones, so a caller knows that asking for
  // a passphrase can help.
  EXPECT_EQ(before.error().code, MailErrorKind::VaultLocked);
  EXPECT_EQ(diagnostic_of(before.error()), "signing key is locked; unlock the certificate first");

  auto wrong = unlock_secret_keys(locked, bytes_of("not-the-pass"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, MailErrorKind::VaultPassphraseInvalid);
  EXPECT_EQ(diagnostic_of(wrong.error()), "secret key did not unlock with the supplied passphrase");

  auto unlocked = unlock_secret_keys(locked, bytes_of("ours-pass"));
  ASSERT_TRUE(unlocked.has_value()) << diagnostic_of(unlocked.error());
  auto pair = select_signing_keypair(*unlocked, reference_now());
  ASSERT_TRUE(pair.has_value()) << diagnostic_of(pair.error());
  // The primary itself signs here, so the pair carries the certificate's own fingerprint.
  EXPECT_EQ(pair->key_fingerprint, locked.fingerprint());
}

// With nothing to decrypt, the passphrase is not put to the test and the packets come back
// unchanged. Success is therefore no proof that a passphrase was right.
TEST(UnlockSecretKeys, UnencryptedSecretsAcceptAnyPassphrase) {
  const Certificate alice = load_cert("alice.sec.asc");
  auto unlocked = unlock_secret_keys(alice, bytes_of("anything"));
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_EQ(unlocked->packets(), alice.packets());
}

TEST(UnlockSecretKeys, SecondSubkeyUnderAnotherPassphraseFailsTheWhole) {
  // Build a key whose primary and subkey are protected under different passphrases.
  rnp_ffi_t ffi = nullptr;
  ASSERT_EQ(rnp_ffi_create(&ffi, "GPG", "GPG"), RNP_SUCCESS);
  char* results = nullptr;
  ASSERT_EQ(rnp_generate_key_json(ffi,
                                  R"({"primary":{"type":"EDDSA","userid":"Two <two@example.org>"},)"
                                  R"("sub":{"type":"ECDH","curve":"Curve25519"}})",
                                  &results),
            RNP_SUCCESS);
  // The buffer holds a JSON description of the new keys. The keys themselves stay in the ffi, so
  // the buffer can go at once.
  rnp_buffer_destroy(results);
  rnp_key_handle_t primary = nullptr;
  ASSERT_EQ(rnp_locate_key(ffi, "userid", "Two <two@example.org>", &primary), RNP_SUCCESS);
  rnp_key_handle_t sub = nullptr;
  ASSERT_EQ(rnp_key_get_subkey_at(primary, 0, &sub), RNP_SUCCESS);
  // The null arguments and the 0 leave cipher, mode, hash and iteration count to RNP's defaults.
  ASSERT_EQ(rnp_key_protect(primary, "first", nullptr, nullptr, nullptr, 0), RNP_SUCCESS);
  ASSERT_EQ(rnp_key_protect(sub, "second", nullptr, nullptr, nullptr, 0), RNP_SUCCESS);
  rnp_output_t out = nullptr;
  rnp_output_to_memory(&out, 0);
  // The SUBKEYS flag puts both keys into one blob, each secret still under its own passphrase.
  ASSERT_EQ(rnp_key_export(primary, out, RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS), RNP_SUCCESS);
  std::uint8_t* buf = nullptr;
  size_t len = 0;
  rnp_output_memory_get_buf(out, &buf, &len, false);
  // The false above means buf points into memory owned by out, so the bytes are copied before out
  // is destroyed.
  const std::vector<std::uint8_t> blob(buf, buf + len);
  rnp_output_destroy(out);
  rnp_key_handle_destroy(sub);
  rnp_key_handle_destroy(primary);
  rnp_ffi_destroy(ffi);

  auto cert = import_private_key(blob);
  ASSERT_TRUE(cert.has_value());
  // This passphrase fits the primary but not the subkey. The call must fail as a whole and not
  // hand back a half-unlocked certificate.
  auto result = unlock_secret_keys(*cert, bytes_of("first"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, MailErrorKind::VaultPassphraseInvalid);
}

TEST(GenerateAccountKey, ProducesTheAccountIdentity) {
  AccountPgpEngine engine;
  // The engine is filled in place: identity and own_address are both set on success, and the
  // returned fingerprint is the identity's primary.
  auto fingerprint = generate_account_key(engine, address("ours", "example.org", "Our Name"));
  ASSERT_TRUE(fingerprint.has_value()) << diagnostic_of(fingerprint.error());
  ASSERT_TRUE(engine.identity.has_value());
  ASSERT_TRUE(engine.own_address.has_value());
  EXPECT_EQ(engine.identity->fingerprint(), *fingerprint);
  EXPECT_TRUE(engine.identity->has_secret());
  EXPECT_EQ(engine.own_address->canonical_display, "Our Name <ours@example.org>");

  // Secrets are unencrypted: signing works without a passphrase, encryption finds the subkey.
  ASSERT_TRUE(select_signing_keypair(*engine.identity, reference_now()).has_value());
  auto enc = select_encryption_key(*engine.identity, reference_now());
  ASSERT_TRUE(enc.has_value());
  // Encryption goes to a subkey, so its fingerprint must differ from the primary's.
  EXPECT_NE(enc->fingerprint, *fingerprint);

  // The public part imports into gpg with the expected user ID, usages and no expiry.
  auto pub = serialize_certificate(*engine.identity, false, false);
  ASSERT_TRUE(pub.has_value());
  GpgHome gpg;
  const auto file = gpg.write("ours.pgp", std::vector<std::uint8_t>(pub->begin(), pub->end()));
  std::string packets;
  // run returns gpg's exit status and fills the string with its output, which is printed if the
  // call fails.
  ASSERT_EQ(gpg.run("--list-packets '" + file.string() + "'", &packets), 0) << packets;
  EXPECT_THAT(packets, HasSubstr(":user ID packet: \"Our Name <ours@example.org>\""));
  EXPECT_THAT(packets, Not(HasSubstr("secret")));
  EXPECT_THAT(packets, Not(HasSubstr("key expires")));
  // Primary certify+sign; RNP writes its "encrypt" usage as both encryption flags (0x0C).
  EXPECT_THAT(packets, HasSubstr("key flags: 03"));
  // Key flags are bits: 0x01 certify plus 0x02 sign gives 03, and 0x04 for messages plus 0x08 for
  // storage gives 0C.
  EXPECT_THAT(packets, HasSubstr("key flags: 0C"));
  std::string listing;
  ASSERT_EQ(gpg.run("--import '" + file.string() + "'", &listing), 0) << listing;
  ASSERT_EQ(gpg.run("--with-colons --list-keys ours@example.org", &listing), 0) << listing;
  // In gpg's colon format the fields after the record type are validity, key length and algorithm:
  // 255 bits with 22 (EdDSA) for the primary, and with 18 (ECDH) for the subkey.
  EXPECT_THAT(listing, HasSubstr("pub:-:255:22:"));
  EXPECT_THAT(listing, HasSubstr("sub:-:255:18:"));
  EXPECT_THAT(listing, HasSubstr("Our Name <ours@example.org>"));
}

}  // namespace
}  // namespace larkspine::mail::openpgp
