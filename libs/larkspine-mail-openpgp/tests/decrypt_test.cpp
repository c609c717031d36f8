/*
 * Decrypts stored and freshly built messages with one account identity and checks the outcome:
 * plaintext with a security view, or an error kind with its exact text. In most tests open or
 * decrypt_message_now receives the ciphertext, the identity, the known contacts and the claimed
 * sender. The last two shape the signature verdict but not the decryption, so one table varies
 * them over a single message, while another varies message and identity to reach the failures. The
 * remaining tests cover nested encryption, the size limit and algorithm names.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <larkspine/mail/openpgp/message.hpp>

#include "fixtures.hpp"
#include "rnp/ffi.hpp"

namespace larkspine::mail::openpgp {
namespace {

using namespace testing;

// Warnings are compared word for word, so a change of wording in the library has to be repeated
// here. This sentence is expected in each successful view whose warnings are checked, signed or
// not.
const std::string kSubjectSentence =
    "OpenPGP encrypts the message body. The Subject line, and who wrote to whom, stayed visible to the mail "
    "providers.";
const std::string kUnsignedSentence = "This message carried no signature, so its sender is unverified.";

// Both certificates are made once for the suite and lent out as const references, so no test can
// change what the next one sees.
class Decrypt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    identity_ = new Certificate(our_identity());
    alice_ = new Certificate(load_cert("alice.pub.asc"));
  }
  static void TearDownTestSuite() {
    delete identity_;
    delete alice_;
  }
  static const Certificate& identity() { return *identity_; }
  static const Certificate& alice() { return *alice_; }
  // Trust and filing address are separate inputs, which lets a test put alice's key under someone
  // else's address. The default matches from_alice, so the plain call describes a consistent
  // contact.
  static std::vector<KnownCertificate> alice_as(PeerTrust trust, const std::string& filed_under = "alice@example.org") {
    return {KnownCertificate{alice(), trust, filed_under}};
  }
  static std::optional<MailboxAddress> from_alice() { return address("alice", "example.org", "Alice"); }

  // known is a view and owns nothing. A temporary from alice_as may be passed directly, because it
  // lives until the full call expression ends.
  static Result<DecryptedMessage> open(const std::string& fixture, std::span<const KnownCertificate> known,
                                       std::optional<MailboxAddress> sender = from_alice()) {
    return decrypt_message_now(read_fixture("messages/" + fixture), identity(), known, sender);
  }

 private:
  static inline Certificate* identity_ = nullptr;
  static inline Certificate* alice_ = nullptr;
};

TEST_F(Decrypt, OpensMessagesFromGpgAndRnpWithTheirAlgorithms) {
  const struct {
    const char* fixture;
    // The expected text names the cipher and the integrity scheme: MDC for the gpg files, an AEAD
    // mode for the RNP ones.
    const char* detail;
  } cases[] = {
      {"gpg-signed-encrypted.asc", "AES-256 + MDC"},        {"gpg-signed-encrypted-nocomp.asc", "AES-256 + MDC"},
      {"gpg-signed-encrypted-sha512.asc", "AES-256 + MDC"}, {"rnp-aead-ocb.asc", "AES-256 + OCB (AEAD)"},
      {"rnp-aead-eax.asc", "AES-256 + EAX (AEAD)"},
  };
  const auto known = alice_as(PeerTrust::VerifiedKey);
  const std::string body = read_fixture_text("messages/body.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto result = open(c.fixture, known);
    ASSERT_TRUE(result.has_value()) << diagnostic_of(result.error());
    EXPECT_EQ(std::string(result->plaintext.begin(), result->plaintext.end()), body);
    // A reference into result, valid until the end of this loop pass.
    const SecurityView& view = result->security;
    EXPECT_EQ(view.scheme, EncryptionScheme::OpenPgp);
    EXPECT_TRUE(view.body_encrypted);
    // Attachments share the encrypted body, but the Subject travels in the outer mail header, so
    // it is reported as exposed even when everything else succeeded.
    EXPECT_FALSE(view.subject_encrypted);
    EXPECT_TRUE(view.attachments_encrypted);
    EXPECT_EQ(view.signature, SignatureStatus::Valid);
    EXPECT_EQ(view.signing_key_fingerprint, alice().fingerprint());
    EXPECT_EQ(view.algorithm_detail, c.detail);
    EXPECT_EQ(view.warnings, std::vector<std::string>{kSubjectSentence});
  }
}

TEST_F(Decrypt, UnsignedMessageIsAbsentWithTwoSentences) {
  auto result = open("gpg-encrypted.asc", alice_as(PeerTrust::VerifiedKey));
  ASSERT_TRUE(result.has_value()) << diagnostic_of(result.error());
  EXPECT_EQ(result->security.signature, SignatureStatus::Absent);
  EXPECT_EQ(result->security.signing_key_fingerprint, std::nullopt);
  // Order counts in this comparison. The unsigned sentence follows the subject sentence, whereas
  // the signature warnings in the verdict table come before it.
  EXPECT_EQ(result->security.warnings, (std::vector<std::string>{kSubjectSentence, kUnsignedSentence}));
}

// A message can offer its session key both to a public key and to a password. The password packet
// must not get in the way of the public key route; the password-only row in the failure table
// shows that it is no route by itself.
TEST_F(Decrypt, PublicKeySessionKeyOpensAMessageThatAlsoCarriesAPasswordPacket) {
  auto result = open("gpg-encrypted-and-password.asc", alice_as(PeerTrust::VerifiedKey));
  ASSERT_TRUE(result.has_value()) << diagnostic_of(result.error());
  EXPECT_EQ(result->security.signature, SignatureStatus::Absent);
}

TEST_F(Decrypt, SignerTrustAndAddressDecideTheVerdict) {
  const struct {
    const char* name;
    std::vector<KnownCertificate> known;
    std::optional<MailboxAddress> sender;
    SignatureStatus status;
    // Whether a signing fingerprint is expected. It is false just for the unknown signer; a
    // distrusted key or a foreign address still reports which key signed.
    bool fingerprint;
    std::vector<std::string> warnings;
  } cases[] = {
      {"trusted", alice_as(PeerTrust::Trusted), from_alice(), SignatureStatus::Valid, true, {kSubjectSentence}},
      {"unverified",
       alice_as(PeerTrust::UnverifiedKey),
       from_alice(),
       SignatureStatus::ValidUnverifiedKey,
       true,
       {kSubjectSentence}},
      {"changed",
       alice_as(PeerTrust::KeyChanged),
       from_alice(),
       SignatureStatus::ValidUnverifiedKey,
       true,
       {"The signature checks out, but this key changed and has not been reviewed.", kSubjectSentence}},
      {"distrusted",
       alice_as(PeerTrust::Distrusted),
       from_alice(),
       SignatureStatus::ValidUnverifiedKey,
       true,
       {"The signature checks out, but this key is marked distrusted.", kSubjectSentence}},
      {"unknown signer",
       {},
       from_alice(),
       SignatureStatus::UnknownKey,
       false,
       {"This message is signed, but no key is held for its signer.", kSubjectSentence}},
      // A verified contact signing mail that claims another sender is not Valid.
      {"verified key, other From",
       alice_as(PeerTrust::VerifiedKey),
       address("bob", "example.org"),
       SignatureStatus::ValidUnverifiedKey,
       true,
       {"The signature checks out, but the key belongs to another address than the sender's.", kSubjectSentence}},
      {"verified key filed under another address",
       alice_as(PeerTrust::Trusted, "bob@example.org"),
       from_alice(),
       SignatureStatus::ValidUnverifiedKey,
       true,
       {"The signature checks out, but the key belongs to another address than the sender's.", kSubjectSentence}},
      {"no From at all",
       alice_as(PeerTrust::VerifiedKey),
       std::nullopt,
       SignatureStatus::ValidUnverifiedKey,
       true,
       {"The signature checks out, but the key belongs to another address than the sender's.", kSubjectSentence}},
      {"domain case differs",
       alice_as(PeerTrust::VerifiedKey),
       address("alice", "EXAMPLE.org"),
       SignatureStatus::Valid,
       true,
       {kSubjectSentence}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = open("gpg-signed-encrypted.asc", c.known, c.sender);
    ASSERT_TRUE(result.has_value()) << diagnostic_of(result.error());
    EXPECT_EQ(result->security.signature, c.status);
    EXPECT_EQ(result->security.signing_key_fingerprint.has_value(), c.fingerprint);
    EXPECT_EQ(result->security.warnings, c.warnings);
  }
}

TEST_F(Decrypt, SecondEncryptionLayerIsRefused) {
  // RNP can wrap an already encrypted message in another encryption container without a
  // literal packet between them.
  auto inner = detail::dearmor_if_needed(read_fixture("messages/gpg-encrypted.asc"));
  ASSERT_TRUE(inner.has_value());
  rnp_ffi_t ffi = nullptr;
  ASSERT_EQ(rnp_ffi_create(&ffi, "GPG", "GPG"), RNP_SUCCESS);
  const auto pub = read_fixture("ours.pub.asc");
  rnp_input_t key_in = nullptr;
  // The false makes RNP read pub in place without copying, so pub has to outlive key_in. The same
  // holds for inner and in below.
  rnp_input_from_memory(&key_in, pub.data(), pub.size(), false);
  ASSERT_EQ(rnp_import_keys(ffi, key_in, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr), RNP_SUCCESS);
  rnp_input_destroy(key_in);
  rnp_key_handle_t key = nullptr;
  // The lookup takes the complete user ID, so this string has to match the one in the key file.
  ASSERT_EQ(rnp_locate_key(ffi, "userid", "Ours <ours@example.org>", &key), RNP_SUCCESS);
  rnp_input_t in = nullptr;
  rnp_input_from_memory(&in, inner->data(), inner->size(), false);
  rnp_output_t out = nullptr;
  rnp_output_to_memory(&out, 0);
  rnp_op_encrypt_t op = nullptr;
  ASSERT_EQ(rnp_op_encrypt_create(&op, ffi, in, out), RNP_SUCCESS);
  ASSERT_EQ(rnp_op_encrypt_add_recipient(op, key), RNP_SUCCESS);
  // NOWRAP makes RNP take its input as finished OpenPGP packets and not put it into a literal
  // packet. That is why the armor was removed first: armored text is not a packet sequence.
  ASSERT_EQ(rnp_op_encrypt_set_flags(op, RNP_ENCRYPT_NOWRAP), RNP_SUCCESS);
  ASSERT_EQ(rnp_op_encrypt_execute(op), RNP_SUCCESS);
  std::uint8_t* buf = nullptr;
  size_t len = 0;
  rnp_output_memory_get_buf(out, &buf, &len, false);
  // buf belongs to out, so the bytes are copied before the handles below are destroyed.
  const std::vector<std::uint8_t> twice(buf, buf + len);
  rnp_op_encrypt_destroy(op);
  rnp_output_destroy(out);
  rnp_input_destroy(in);
  rnp_key_handle_destroy(key);
  rnp_ffi_destroy(ffi);

  auto result = decrypt_message_now(twice, identity(), {}, std::nullopt);
  ASSERT_FALSE(result.has_value());
  // The outer layer is encrypted to our own identity, so the key is at hand. The refusal is about
  // structure, which is why the kind is MessageParseFailed and not a key or integrity error.
  EXPECT_EQ(result.error().code, MailErrorKind::MessageParseFailed);
  EXPECT_EQ(diagnostic_of(result.error()), "the message could not be parsed as OpenPGP");
}

// Flips one bit in the byte that lies from_end places before the end: with 100 bytes and 40, the
// byte at index 60. from_end must lie between 1 and the size, since 0 would point just past the
// last byte. The armor is removed first so that the flip lands in the packets and not in Base64
// text.
std::vector<std::uint8_t> flipped_near_end(const std::string& fixture, std::size_t from_end) {
  auto binary = detail::dearmor_if_needed(read_fixture("messages/" + fixture));
  std::vector<std::uint8_t> bytes(binary->begin(), binary->end());
  bytes[bytes.size() - from_end] ^= 0x40;
  return bytes;
}

TEST_F(Decrypt, FailuresMapToTheirKindsAndTexts) {
  const Certificate locked = load_cert("ours.sec.asc");
  const Certificate public_only = load_cert("ours.pub.asc");
  // Empty input shares its kind with oversized input. The identity rows separate a locked key,
  // which a passphrase can cure, from a certificate without secrets, which none can. Mail for
  // someone else and password-only mail give the same answer, because in both no key of ours fits.
  const struct {
    const char* name;
    std::vector<std::uint8_t> input;
    // Points at the shared identity or at one of the two locals above, which therefore have to
    // outlive the table.
    const Certificate* identity;
    MailErrorKind kind;
    const char* diagnostic;
  } cases[] = {
      {"empty",
       {},
       &identity(),
       MailErrorKind::MimeLimitExceeded,
       "ciphertext is empty or exceeds the message size bound"},
      {"signed only", read_fixture("messages/gpg-signed-only.asc"), &identity(), MailErrorKind::EncryptionRequired,
       "input contained no encryption container; it was not an encrypted message"},
      {"to someone else", read_fixture("messages/gpg-encrypted-to-alice.asc"), &identity(),
       MailErrorKind::EncryptionKeyMissing, "no usable decryption key for this message"},
      // Password-encrypted session keys are never tried.
      {"password only", read_fixture("messages/gpg-password-only.asc"), &identity(),
       MailErrorKind::EncryptionKeyMissing, "no usable decryption key for this message"},
      {"identity still locked", read_fixture("messages/gpg-encrypted.asc"), &locked, MailErrorKind::VaultLocked,
       "decryption key is locked; unlock the certificate first"},
      {"identity without secrets", read_fixture("messages/gpg-encrypted.asc"), &public_only,
       MailErrorKind::EncryptionKeyMissing, "certificate has no usable decryption key"},
      {"no integrity protection", read_fixture("messages/handmade-sed.pgp"), &identity(),
       MailErrorKind::PolicyViolation, "the message uses an algorithm or packet the security policy rejects"},
      {"3DES", read_fixture("messages/gpg-encrypted-3des.asc"), &identity(), MailErrorKind::PolicyViolation,
       "the message uses an algorithm or packet the security policy rejects"},
      {"altered in transit", read_fixture("messages/gpg-tampered.pgp"), &identity(),
       MailErrorKind::AttachmentIntegrityFailed, "integrity protection failed; the ciphertext was altered in transit"},
      {"AEAD chunk altered", flipped_near_end("rnp-aead-ocb.asc", 40), &identity(),
       MailErrorKind::AttachmentIntegrityFailed, "integrity protection failed; the ciphertext was altered in transit"},
      {"not OpenPGP", bytes_of("hello, world"), &identity(), MailErrorKind::MessageParseFailed,
       "the message could not be parsed as OpenPGP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Contact and sender are the pair that yields Valid for a good message, so a failure here
    // cannot stem from trust or a wrong address.
    auto result = decrypt_message_now(c.input, *c.identity, alice_as(PeerTrust::VerifiedKey), from_alice());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.kind);
    EXPECT_EQ(diagnostic_of(result.error()), c.diagnostic);
  }
}

TEST_F(Decrypt, SizeBoundIsInclusive) {
  std::vector<std::uint8_t> big(kMaxMessageBytes, 0x00);
  auto at_bound = decrypt_message_now(big, identity(), {}, std::nullopt);
  ASSERT_FALSE(at_bound.has_value());
  // A run of zero bytes is no message, so this call fails as well. What matters is the reason: at
  // exactly kMaxMessageBytes it must be something other than the size limit, and one byte more
  // must make it the size limit.
  EXPECT_NE(at_bound.error().code, MailErrorKind::MimeLimitExceeded);
  big.push_back(0);
  auto over = decrypt_message_now(big, identity(), {}, std::nullopt);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, MailErrorKind::MimeLimitExceeded);
}

// Three outcomes are covered: a known identifier gives its name, one from the private range that
// starts at 100 is called private, and an unassigned one such as 5 or 4 is called unknown. The
// last two carry the number, so an odd message can still be described.
TEST(AlgorithmNames, FollowTheIdentifierTable) {
  EXPECT_EQ(symmetric_algorithm_name(0), "Unencrypted");
  EXPECT_EQ(symmetric_algorithm_name(2), "3DES");
  EXPECT_EQ(symmetric_algorithm_name(13), "Camellia-256");
  EXPECT_EQ(symmetric_algorithm_name(105), "Private symmetric key algo 105");
  EXPECT_EQ(symmetric_algorithm_name(5), "Unknown symmetric key algo 5");
  EXPECT_EQ(aead_algorithm_name(3), "GCM");
  EXPECT_EQ(aead_algorithm_name(100), "Private AEAD algo 100");
  EXPECT_EQ(aead_algorithm_name(4), "Unknown AEAD algo 4");
}

}  // namespace
}  // namespace larkspine::mail::openpgp
