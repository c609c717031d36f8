/*
 * Checks detached signature verification against signatures stored as fixtures. Two layers of
 * result matter: an error means the input was too large or was no signature at all, while a
 * summary with a status of Valid, Invalid, UnknownKey or Absent means the check reached a verdict.
 * The fixture class loads Alice's certificate once for the suite, known wraps it with a chosen
 * trust, and verify supplies her address as the sender. Where the status alone is ambiguous, the
 * exact warning text tells the cases apart.
 */
#include <gtest/gtest.h>

#include <larkspine/mail/openpgp/message.hpp>

#include "fixtures.hpp"

namespace larkspine::mail::openpgp {
namespace {

using namespace testing;

// The certificate is held by pointer so that it is loaded in SetUpTestSuite, not during static
// initialisation, where a throwing load_cert would end the program. known and fingerprint
// dereference it, so they may be called from test bodies but not from static initialisers.
class Verify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { alice_ = new Certificate(load_cert("alice.pub.asc")); }
  static void TearDownTestSuite() { delete alice_; }
  static std::vector<KnownCertificate> known(PeerTrust trust) {
    // The certificate is copied into a new vector per call, so a test may alter its list without
    // affecting the others.
    return {KnownCertificate{*alice_, trust, "alice@example.org"}};
  }
  static std::string fingerprint() { return alice_->fingerprint(); }
  static Result<SignatureSummary> verify(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> sig,
                                         std::span<const KnownCertificate> certs) {
    return verify_detached_signature_now(payload, sig, certs, address("alice", "example.org"));
  }

 private:
  static inline Certificate* alice_ = nullptr;
};

TEST_F(Verify, GoodSignaturesFromATrustedContactAreValid) {
  const auto body = read_fixture("messages/body.txt");
  for (const char* sig : {"messages/body.sha256.sig.asc", "messages/body.sha512.sig.asc"}) {
    SCOPED_TRACE(sig);
    // The temporaries passed as spans live until the end of this full expression, which covers the
    // call.
    auto summary = verify(body, read_fixture(sig), known(PeerTrust::Trusted));
    ASSERT_TRUE(summary.has_value()) << diagnostic_of(summary.error());
    EXPECT_EQ(summary->signature, SignatureStatus::Valid);
    EXPECT_EQ(summary->signing_key_fingerprint, fingerprint());
    EXPECT_EQ(summary->algorithm_detail, std::nullopt);
    EXPECT_TRUE(summary->warnings.empty());
  }
}

// Addresses are compared in lower case, the contact's (as filed by an earlier
// version) and the sender's alike.
TEST_F(Verify, TheSenderMeetsItsContactInAnyLetterCase) {
  const auto body = read_fixture("messages/body.txt");
  const auto sig = read_fixture("messages/body.sha256.sig.asc");
  std::vector<KnownCertificate> mixed = known(PeerTrust::Trusted);
  mixed[0].contact_address = "Alice@Example.ORG";
  // Two spellings of the sender times two contact lists give four combinations, and the signature
  // must be Valid in each.
  for (const MailboxAddress& sender : {address("ALICE", "example.org"), address("alice", "EXAMPLE.org")}) {
    for (const auto& certs : {known(PeerTrust::Trusted), mixed}) {
      auto summary = verify_detached_signature_now(body, sig, certs, sender);
      ASSERT_TRUE(summary.has_value()) << diagnostic_of(summary.error());
      EXPECT_EQ(summary->signature, SignatureStatus::Valid) << sender.canonical_display;
    }
  }
}

TEST_F(Verify, ChangedPayloadAndUnknownSigner) {
  auto body = read_fixture("messages/body.txt");
  const auto sig = read_fixture("messages/body.sha256.sig.asc");
  // With no certificates held, the unknown signer is a verdict and not an error, and no
  // fingerprint is reported.
  auto unknown = verify(body, sig, {});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->signature, SignatureStatus::UnknownKey);
  EXPECT_EQ(unknown->signing_key_fingerprint, std::nullopt);
  EXPECT_EQ(unknown->warnings, std::vector<std::string>{"This message is signed, but no key is held for its signer."});

  // Flips a single bit near the end and keeps the length, so nothing but the signed digest can
  // reveal the change. Counting from the end requires a body of at least three bytes.
  body[body.size() - 3] ^= 0x20;
  auto changed = verify(body, sig, known(PeerTrust::Trusted));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->signature, SignatureStatus::Invalid);
  EXPECT_EQ(changed->signing_key_fingerprint, std::nullopt);
  EXPECT_EQ(changed->warnings, std::vector<std::string>{"The signature did not verify against the message."});
}

TEST_F(Verify, SignatureWithARefusedHashIsNotReadAsTampering) {
  // Made by gpg with SHA-1 over the unchanged body; the policy refuses it, but
  // nothing says that the message was altered.
  const auto body = read_fixture("messages/body.txt");
  // The status is Invalid, just as for an altered body; the warning is what separates a refused
  // algorithm from a failed check.
  auto summary = verify(body, read_fixture("messages/body.sha1.sig.asc"), known(PeerTrust::Trusted));
  ASSERT_TRUE(summary.has_value()) << diagnostic_of(summary.error());
  EXPECT_EQ(summary->signature, SignatureStatus::Invalid);
  EXPECT_EQ(summary->signing_key_fingerprint, std::nullopt);
  EXPECT_EQ(summary->warnings, std::vector<std::string>{"The signature could not be accepted."});
}

TEST_F(Verify, BlankSignatureIsAbsentWhateverThePayloadSize) {
  // One byte over the bound. With a real signature this size is an error, as
  // BoundsAndUnparsableBlocks shows, so a blank signature has to be recognised before sizes are
  // checked.
  const std::vector<std::uint8_t> huge(kMaxMessageBytes + 1, 'x');
  for (const std::string blank : {"", " \r\n\t\f "}) {
    auto summary = verify(huge, bytes_of(blank), known(PeerTrust::Trusted));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->signature, SignatureStatus::Absent);
    EXPECT_EQ(summary->warnings,
              std::vector<std::string>{"No signature was present, so the sender of this message is unverified."});
  }
}

TEST_F(Verify, BoundsAndUnparsableBlocks) {
  const auto sig = read_fixture("messages/body.sha256.sig.asc");
  // A payload of exactly the bound is still verified, and comes out Invalid because a run of 'x'
  // is not the signed body. The push_back below adds the one byte that turns the verdict into an
  // error.
  std::vector<std::uint8_t> payload(kMaxMessageBytes, 'x');
  auto at_bound = verify(payload, sig, known(PeerTrust::Trusted));
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_EQ(at_bound->signature, SignatureStatus::Invalid);
  payload.push_back('x');
  auto over = verify(payload, sig, known(PeerTrust::Trusted));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, MailErrorKind::MimeLimitExceeded);
  EXPECT_EQ(diagnostic_of(over.error()), "signature or payload exceeds the message size bound");

  // The signature has the same bound as the payload, and it is applied before parsing: these bytes
  // are no signature either, yet the error is the size limit and not SignatureInvalid.
  std::vector<std::uint8_t> big_sig(kMaxMessageBytes + 1, 'A');
  EXPECT_EQ(verify(bytes_of("x"), big_sig, {}).error().code, MailErrorKind::MimeLimitExceeded);

  // The second block is well-formed OpenPGP, but a key and not a signature, and it must fail like
  // plain text. The empty certificate list does not matter, since parsing comes before any lookup
  // of the signer.
  for (const auto& block : {bytes_of("this is not a signature"), read_fixture("alice.pub.asc")}) {
    auto parsed = verify(bytes_of("x"), block, {});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().code, MailErrorKind::SignatureInvalid);
    EXPECT_EQ(diagnostic_of(parsed.error()), "signature block did not parse as an OpenPGP signature");
  }
}

}  // namespace
}  // namespace larkspine::mail::openpgp
