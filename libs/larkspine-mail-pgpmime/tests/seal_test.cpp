/*
 * Checks how a composed message becomes a signed, encrypted or cleartext one on the wire, and that
 * a reader can open the result. Most tests follow one path: plan_send turns policy and contact
 * trust into a decision, seal_message carries it out, and the helpers below take the raw text
 * apart. The output then goes back through open_message with a separate engine, and in two tests
 * also through gpg as an independent judge. The later tests call the lower building blocks
 * directly. Diagnostics are compared as exact text, so rewording one breaks a test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <larkspine/mail/pgpmime/open.hpp>
#include <larkspine/mail/pgpmime/seal.hpp>

#include "pgpmime_fixtures.hpp"

namespace larkspine::mail::pgpmime {
namespace {

using namespace testing;
using openpgp::EncryptionPolicy;
using openpgp::PeerTrust;
using openpgp::SignatureStatus;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Planning takes its recipients from here, not from the message, so this list has to name the same
// mailbox as message_to_alice.
const std::vector<MailboxAddress> kToAlice = {address("alice", "example.org", "Alice")};

// Plans and seals in one step. A planning error is handed on unchanged, so a test that expects a
// refusal sees the same diagnostic whichever of the two steps refused.
Result<std::string> seal(const openpgp::AccountPgpEngine& engine, EncryptionPolicy policy,
                         const mime::OutgoingMessage& message = message_to_alice()) {
  auto decision = plan_send(engine, policy, kToAlice);
  if (!decision) return std::unexpected(decision.error());
  return seal_message(engine, message, *decision);
}

// Reads the outermost header block, which is what a mail server sees. Fields that fail to parse
// give an empty list, so later counts come out as zero.
std::vector<HeaderLine> outer_fields(const std::string& raw) {
  auto split = split_envelope(as_bytes(raw));
  EXPECT_TRUE(split.has_value());
  return parse_header_lines(split->header_block).value_or(std::vector<HeaderLine>{});
}

// Names are compared exactly, and the parser delivers them in lower case (X-Last is found as
// x-last), so callers must pass lower-case names.
std::size_t count_fields(const std::vector<HeaderLine>& fields, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const HeaderLine& f) { return f.name == name; }));
}

// The parts of a produced multipart message.
std::vector<std::string> parts_of(const std::string& raw) {
  // Each returned part still has its own header lines, but not the CR LF before the next
  // delimiter. That is the exact form a signature covers.
  auto split = split_envelope(as_bytes(raw));
  auto fields = parse_header_lines(split->header_block);
  auto boundary = multipart_boundary(*fields);
  auto parts = split_multipart(split->body, *boundary);
  EXPECT_TRUE(parts.has_value());
  std::vector<std::string> out;
  for (Bytes p : *parts) out.emplace_back(as_text(p));
  return out;
}

// Sign-only output has to satisfy two verifiers: open_message on Alice's side and gpg. The second
// catches a mistake that sealing and opening might share.
TEST(SealMessage, SignOnlyVerifiesHereAndWithGpg) {
  const auto engine = our_engine(PeerTrust::VerifiedKey);
  auto sealed = seal(engine, EncryptionPolicy::SignOnly);
  ASSERT_TRUE(sealed.has_value()) << diagnostic_of(sealed.error());
  const auto fields = outer_fields(*sealed);
  EXPECT_EQ(count_fields(fields, "autocrypt"), 1u);
  EXPECT_EQ(count_fields(fields, "message-id"), 1u);
  EXPECT_EQ(count_fields(fields, "date"), 1u);
  EXPECT_THAT(*content_type_value(fields), StartsWith("multipart/signed; micalg=pgp-sha256;"));
  EXPECT_THAT(*sealed, HasSubstr("This is an OpenPGP/MIME signed message (RFC 3156).\r\n"));
  const auto boundary = *multipart_boundary(fields);
  EXPECT_THAT(boundary, StartsWith("=-larkspine-"));
  // The length is 12 characters of prefix plus 32 hex digits for 16 random bytes.
  EXPECT_EQ(boundary.size(), 44u);

  // The composed LF body travels in CR LF form.
  const auto parts = parts_of(*sealed);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_THAT(parts[0], HasSubstr("\r\n"));
  // The first LF must directly follow a CR. The equal counts below then catch a bare LF further
  // on, as it would make the LF count larger than the CR count.
  EXPECT_EQ(parts[0].find("\n"), parts[0].find("\r\n") + 1);
  EXPECT_EQ(std::count(parts[0].begin(), parts[0].end(), '\n'), std::count(parts[0].begin(), parts[0].end(), '\r'));

  auto receiver = alice_engine(PeerTrust::VerifiedKey);
  auto opened = open_message(receiver, as_bytes(*sealed), 1);
  ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
  EXPECT_EQ(opened->security.signature, SignatureStatus::Valid);
  EXPECT_EQ(opened->security.signing_key_fingerprint, load_cert("ours.pub.asc").fingerprint());
  EXPECT_THAT(opened->message.text.value_or(""), HasSubstr("see you soon."));

  GpgHome gpg;
  const auto key = gpg.write("ours.asc", read_fixture("ours.pub.asc"));
  ASSERT_EQ(gpg.run("--import " + key.string()), 0);
  // The part is written with its header lines and without any change, because the signature covers
  // the whole entity. One altered line end would make gpg report a bad signature.
  const auto payload = gpg.write("payload", bytes_of(parts[0]));
  // The signature part has header lines of its own, so just its body goes into the file given to
  // gpg.
  auto sig_split = split_envelope(as_bytes(parts[1]));
  const auto sig = gpg.write("payload.asc", std::vector<std::uint8_t>(sig_split->body.begin(), sig_split->body.end()));
  std::string out;
  EXPECT_EQ(gpg.run("--verify " + sig.string() + " " + payload.string(), &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("Good signature from \"Ours <ours@example.org>\""));
}

TEST(SealMessage, RequiredSendIsEncryptedAndSignedAndGpgOpensIt) {
  const auto engine = our_engine(PeerTrust::VerifiedKey);
  auto sealed = seal(engine, EncryptionPolicy::Required);
  ASSERT_TRUE(sealed.has_value()) << diagnostic_of(sealed.error());
  const auto fields = outer_fields(*sealed);
  EXPECT_THAT(*content_type_value(fields), StartsWith("multipart/encrypted;"));
  // Subject, addresses and Autocrypt stay readable outside; the body does not.
  EXPECT_EQ(count_fields(fields, "subject"), 1u);
  EXPECT_EQ(count_fields(fields, "to"), 1u);
  EXPECT_EQ(count_fields(fields, "autocrypt"), 1u);
  EXPECT_THAT(*sealed, Not(HasSubstr("see you soon")));
  const auto parts = parts_of(*sealed);
  ASSERT_EQ(parts.size(), 2u);
  // Compared in full: the missing line break after "Version: 1" shows that the final CR LF was
  // counted as part of the delimiter.
  EXPECT_EQ(parts[0],
            "Content-Type: application/pgp-encrypted\r\nContent-Description: PGP/MIME version identification\r\n\r\n"
            "Version: 1");
  EXPECT_THAT(parts[1], ::testing::EndsWith("-----END PGP MESSAGE-----"));
  // Exactly one CR LF stands between the armour and the delimiter, so no blank line is added to
  // the part.
  EXPECT_THAT(*sealed, HasSubstr("-----END PGP MESSAGE-----\r\n--=-larkspine-"));

  auto receiver = alice_engine(PeerTrust::VerifiedKey);
  auto opened = open_message(receiver, as_bytes(*sealed), 1);
  ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
  EXPECT_EQ(opened->security.signature, SignatureStatus::Valid);
  EXPECT_EQ(opened->security.signing_key_fingerprint, load_cert("ours.pub.asc").fingerprint());
  EXPECT_EQ(opened->security.algorithm_detail, "AES-256 + MDC");
  EXPECT_EQ(opened->message.subject, "Plans");

  // The sender reads its own copy; its own key is no contact, so the signer is unknown to it
  // (with Autocrypt off: otherwise the copy's own header teaches the key first).
  auto self = our_engine(PeerTrust::VerifiedKey);
  self.autocrypt_enabled = false;
  auto own_copy = open_message(self, as_bytes(*sealed), 1);
  ASSERT_TRUE(own_copy.has_value()) << diagnostic_of(own_copy.error());
  EXPECT_EQ(own_copy->security.signature, SignatureStatus::UnknownKey);
  EXPECT_THAT(own_copy->message.text.value_or(""), HasSubstr("see you soon."));

  GpgHome gpg;
  // gpg needs both keys: Alice's secret key to decrypt, and the sender's public key to check the
  // signature found inside.
  const auto keys = gpg.write("keys.asc", read_fixture("alice.sec.asc"));
  const auto ours = gpg.write("ours.asc", read_fixture("ours.pub.asc"));
  ASSERT_EQ(gpg.run("--import " + keys.string() + " " + ours.string()), 0);
  auto payload = split_envelope(as_bytes(parts[1]));
  const auto file = gpg.write("msg.asc", std::vector<std::uint8_t>(payload->body.begin(), payload->body.end()));
  std::string out;
  ASSERT_EQ(gpg.run("--decrypt " + file.string(), &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("see you soon."));
  EXPECT_THAT(out, HasSubstr("Good signature from \"Ours <ours@example.org>\""));
  // gpg holds the secret key here, so the listing also reaches the packets inside the encryption.
  // That is how the test can tell that nothing was compressed before encrypting; the other two
  // checks match the "AES-256 + MDC" seen above.
  std::string packets;
  ASSERT_EQ(gpg.run("--list-packets " + file.string(), &packets), 0);
  EXPECT_THAT(packets, HasSubstr(":encrypted data packet:"));
  EXPECT_THAT(packets, Not(HasSubstr("compressed packet")));
  EXPECT_THAT(packets, Not(HasSubstr("aead encrypted packet")));
}

TEST(SealMessage, TheSenderCanReadWhatItEncrypted) {
  // An unverified contact under WhenPossible leads to the opportunistic decision, unlike the
  // verified contact used with Required above.
  const auto engine = our_engine(PeerTrust::UnverifiedKey);
  auto sealed = seal(engine, EncryptionPolicy::WhenPossible);
  ASSERT_TRUE(sealed.has_value()) << diagnostic_of(sealed.error());
  // The message is addressed to Alice alone, so this opens only if sealing also encrypted to the
  // sender's own key.
  auto self = our_engine(PeerTrust::UnverifiedKey);
  auto opened = open_message(self, as_bytes(*sealed), 1);
  ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
  EXPECT_THAT(opened->message.text.value_or(""), HasSubstr("see you soon."));
  // Opportunistic sends are not signed.
  EXPECT_EQ(opened->security.signature, SignatureStatus::Absent);

  auto receiver = alice_engine(PeerTrust::VerifiedKey);
  auto by_alice = open_message(receiver, as_bytes(*sealed), 1);
  ASSERT_TRUE(by_alice.has_value());
  EXPECT_EQ(by_alice->security.signature, SignatureStatus::Absent);
}

TEST(SealMessage, CleartextStillCarriesTheAutocryptField) {
  auto engine = our_engine(PeerTrust::VerifiedKey);
  auto message = message_to_alice();
  // The caller's own field has different letter case and another address. Exactly one field may
  // remain, and it must be the one made from the engine, so custom fields have to be matched
  // without regard to case.
  message.custom_headers = {{"X-First", "1"}, {"AUTOCRYPT", "addr=mallory@example.org; keydata=AAAA"}, {"X-Last", "2"}};
  auto sealed = seal(engine, EncryptionPolicy::Never, message);
  ASSERT_TRUE(sealed.has_value()) << diagnostic_of(sealed.error());
  const auto fields = outer_fields(*sealed);
  ASSERT_EQ(count_fields(fields, "autocrypt"), 1u);
  const auto autocrypt = std::find_if(fields.begin(), fields.end(), [](auto& f) { return f.name == "autocrypt"; });
  EXPECT_THAT(autocrypt->value, StartsWith("addr=ours@example.org; prefer-encrypt=mutual; keydata="));
  const auto last_custom = std::find_if(fields.begin(), fields.end(), [](auto& f) { return f.name == "x-last"; });
  // Had x-last been dropped, the search would return the end iterator, which is not less than
  // autocrypt, so this fails in that case too.
  EXPECT_LT(last_custom, autocrypt);  // after every other custom field
  // The receiver learns the sender's key from it.
  auto receiver = alice_engine(PeerTrust::VerifiedKey);
  // With no contacts on record, the fingerprint reported below can come only from the header
  // field.
  receiver.contacts.clear();
  auto opened = open_message(receiver, as_bytes(*sealed), 5);
  ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
  EXPECT_EQ(opened->learned_key, load_cert("ours.pub.asc").fingerprint());

  // Without a preference the prefer-encrypt attribute is left out altogether, so keydata follows
  // addr directly.
  engine.prefer_encrypt = openpgp::PreferEncrypt::NoPreference;
  auto value = autocrypt_field_value(engine);
  ASSERT_TRUE(value.has_value());
  ASSERT_THAT(*value, StartsWith("addr=ours@example.org; keydata="));
  const std::string keydata = value->substr(std::string("addr=ours@example.org; keydata=").size());
  // The step is 64 characters of key data plus one space. For 150 characters the groups start at
  // 0, 65 and 130, with spaces at 64 and 129; the last group has 20 characters and no space is
  // looked for after it.
  for (std::size_t at = 0; at < keydata.size(); at += 65) {
    const std::size_t group = std::min<std::size_t>(64, keydata.size() - at);
    EXPECT_EQ(keydata.substr(at, group).find(' '), std::string::npos);
    if (at + group < keydata.size()) {
      EXPECT_EQ(keydata[at + group], ' ');
    }
  }
}

TEST(SealMessage, AutocryptFieldRefusals) {
  auto engine = our_engine(PeerTrust::VerifiedKey);
  // A semicolon separates the attributes of the field, so one inside the address would cut addr
  // short and let the rest pass as another attribute. The policy is Never in this test, which
  // shows that these refusals apply to cleartext mail too.
  engine.own_address = address("ours;x", "example.org");
  EXPECT_EQ(diagnostic_of(seal(engine, EncryptionPolicy::Never).error()), "autocrypt-addr");
  engine.own_address = address("ours\x01", "example.org");
  EXPECT_EQ(diagnostic_of(seal(engine, EncryptionPolicy::Never).error()), "autocrypt-addr");
  // A certificate with 64 user IDs and 64 subkeys does not fit the 16 KiB field.
  engine.own_address = address("ours", "example.org");
  engine.identity = load_cert("bounds-64.pub.pgp");
  auto too_long = seal(engine, EncryptionPolicy::Never);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code, MailErrorKind::PolicyViolation);
  EXPECT_EQ(diagnostic_of(too_long.error()), "autocrypt-header-too-long");
}

TEST(SealMessage, WithoutOwnAddressNoAutocryptField) {
  auto engine = our_engine(PeerTrust::VerifiedKey);
  // A missing address is not an error, unlike the unusable ones above: the message goes out
  // without the field.
  engine.own_address.reset();
  auto sealed = seal(engine, EncryptionPolicy::Never);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(count_fields(outer_fields(*sealed), "autocrypt"), 0u);
}

TEST(SealMessage, RefusalsAndKeysGoneSincePlanning) {
  auto engine = our_engine(PeerTrust::UnverifiedKey);
  // A default engine has no identity, and sealing refuses it even for cleartext, where no key
  // would be needed to protect the body.
  openpgp::AccountPgpEngine no_identity;
  auto refused = seal_message(no_identity, message_to_alice(), openpgp::Cleartext{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(diagnostic_of(refused.error()), "no identity is installed; cannot send");

  auto undecided = seal_message(engine, message_to_alice(),
                                openpgp::NeedsUserDecision{{}, {}, {}, openpgp::DecisionReason::MissingKeys});
  ASSERT_FALSE(undecided.has_value());
  EXPECT_EQ(undecided.error().code, MailErrorKind::PolicyViolation);
  EXPECT_EQ(diagnostic_of(undecided.error()), "the send decision is unresolved; ask the user before sealing");

  // One decision is kept and reused while the contacts change beneath it. Sealing has to look the
  // key up again each time instead of relying on what planning saw.
  auto decision = plan_send(engine, EncryptionPolicy::WhenPossible, kToAlice);
  ASSERT_TRUE(decision.has_value());
  ASSERT_TRUE(std::holds_alternative<openpgp::EncryptOpportunistic>(*decision));
  // Moved to another address with the same fingerprint: still found.
  auto contact = engine.contacts.extract("alice@example.org");
  contact.key() = "alice@elsewhere.example";
  engine.contacts.insert(std::move(contact));
  EXPECT_TRUE(seal_message(engine, message_to_alice(), *decision).has_value());
  engine.contacts.clear();
  auto gone = seal_message(engine, message_to_alice(), *decision);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, MailErrorKind::EncryptionKeyMissing);
  EXPECT_EQ(diagnostic_of(gone.error()), "the key chosen at planning time is no longer on record");

  // Blocking takes effect at planning and outranks the policy: even a cleartext send is stopped.
  auto blocked = our_engine(PeerTrust::Blocked);
  EXPECT_EQ(diagnostic_of(plan_send(blocked, EncryptionPolicy::Never, kToAlice).error()),
            "a recipient is blocked; the send was stopped");
}

TEST(EncryptToRecipients, RecipientBoundsAndUnusableKeys) {
  const auto alice = load_cert("alice.pub.asc");
  const auto message = message_to_alice("short");
  auto none = encrypt_to_recipients(message, {}, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, MailErrorKind::EncryptionKeyMissing);
  EXPECT_EQ(diagnostic_of(none.error()), "refusing to encrypt to an empty recipient set");

  // The bound counts entries, not distinct keys: 256 copies of one certificate pass, and one more
  // copy is refused.
  std::vector<openpgp::Certificate> many(256, alice);
  EXPECT_TRUE(encrypt_to_recipients(message, many, nullptr).has_value());
  many.push_back(alice);
  auto over = encrypt_to_recipients(message, many, nullptr);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, MailErrorKind::PolicyViolation);
  EXPECT_EQ(diagnostic_of(over.error()), "recipient count exceeds the per-message bound");

  // One usable certificate does not save the send. The call fails as a whole instead of leaving
  // out the recipient who could not read the message.
  const std::vector<openpgp::Certificate> with_expired = {alice, load_cert("expired-subkey.pub.asc")};
  auto unusable = encrypt_to_recipients(message, with_expired, nullptr);
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().code, MailErrorKind::EncryptionKeyMissing);
  EXPECT_EQ(diagnostic_of(unusable.error()),
            "no encryption-capable subkey that is alive, unrevoked and policy-acceptable");

  // A message the builder refuses fails with the builder's error, even without recipients.
  auto bad = message;
  bad.subject = "line\r\nbreak";
  EXPECT_EQ(diagnostic_of(encrypt_to_recipients(bad, {}, nullptr).error()), "subject");
}

TEST(GenerateBoundary, DrawsAgainOnCollisionAndGivesUpAfterEight) {
  int draws = 0;
  // Puts the draw number in the last byte, so successive draws give different, predictable
  // boundaries. The counter is captured by reference, which lets the test reset and read it.
  const RandomUuidBytes counting = [&] {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = static_cast<std::uint8_t>(draws++);
    return bytes;
  };
  auto first = generate_boundary_ForTesting({}, counting);
  ASSERT_TRUE(first.has_value());
  // The input was all zeros; the 4 and the 8 are the version and variant bits of a random UUID,
  // set by the generator.
  EXPECT_EQ(*first, "=-larkspine-00000000000040008000000000000000");
  // Starting again from zero makes the first draw repeat the boundary already present in the
  // content. Draw 0 collides and draw 1 is accepted, hence two draws.
  draws = 0;
  const std::string content = "text containing " + *first + " by chance";
  const std::array<Bytes, 1> avoid = {as_bytes(content)};
  auto second = generate_boundary_ForTesting(avoid, counting);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(draws, 2);

  // The same bytes come back on every draw, so each try collides; the generator must end with an
  // error instead of looping forever.
  const RandomUuidBytes constant = [] { return std::array<std::uint8_t, 16>{}; };
  auto stuck = generate_boundary_ForTesting(avoid, constant);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().code, MailErrorKind::Internal);
  EXPECT_EQ(diagnostic_of(stuck.error()), "could not generate a collision-free MIME boundary");
}

// The numbers are OpenPGP hash algorithm IDs, and the names go into the micalg parameter of
// multipart/signed. An ID without a name gives pgp-unknown instead of an error.
TEST(Micalg, NamesByHashAlgorithm) {
  EXPECT_EQ(micalg_name(1), "pgp-md5");
  EXPECT_EQ(micalg_name(2), "pgp-sha1");
  EXPECT_EQ(micalg_name(3), "pgp-ripemd160");
  EXPECT_EQ(micalg_name(8), "pgp-sha256");
  EXPECT_EQ(micalg_name(9), "pgp-sha384");
  EXPECT_EQ(micalg_name(10), "pgp-sha512");
  EXPECT_EQ(micalg_name(11), "pgp-sha224");
  EXPECT_EQ(micalg_name(12), "pgp-unknown");  // SHA3-256
}

// The sample message sets neither Message-ID nor Date, so both must come from the builder. The
// fields are then divided: those describing the content move into the signed entity, and the rest
// stay outside it.
TEST(BuildSignedEntity, GivesMessageIdAndDateAndSplitsTheFields) {
  auto entity = build_signed_entity(message_to_alice());
  ASSERT_TRUE(entity.has_value()) << diagnostic_of(entity.error());
  const std::string outer(entity->outer_headers.begin(), entity->outer_headers.end());
  EXPECT_THAT(outer, HasSubstr("Message-ID: <"));
  EXPECT_THAT(outer, HasSubstr("@example.org>\r\n"));
  EXPECT_THAT(outer, HasSubstr("Date: "));
  // Sealing puts its own multipart Content-Type in the outer header, so a content field left here
  // would describe the message twice.
  EXPECT_THAT(outer, Not(HasSubstr("Content-")));
  EXPECT_THAT(outer, Not(HasSubstr("MIME-Version")));
  const std::string inner(entity->entity.begin(), entity->entity.end());
  EXPECT_THAT(inner, StartsWith("MIME-Version: 1.0\r\nContent-Type: text/plain"));
  EXPECT_THAT(inner, Not(HasSubstr("Subject")));
}

}  // namespace
}  // namespace larkspine::mail::pgpmime
