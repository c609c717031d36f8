/*
 * Builds the two ends of one test conversation, a sample message between them, and raw MIME
 * messages put together by hand. The two engines mirror each other: each has its own identity and
 * a contact entry for the other, so what one side seals the other can open and verify. The MIME
 * builders join strings without checking or escaping them, so the caller can also pass malformed
 * input and must supply its own line ends.
 */
#include "pgpmime_fixtures.hpp"

namespace larkspine::mail::pgpmime::testing {

openpgp::AccountPgpEngine our_engine(openpgp::PeerTrust alice_trust) {
  openpgp::AccountPgpEngine engine;
  openpgp::set_engine_identity(engine, our_identity(), address("ours", "example.org", "Ours"));
  engine.prefer_encrypt = openpgp::PreferEncrypt::Mutual;
  openpgp::insert_contact_key(engine, address("alice", "example.org", "Alice"), load_cert("alice.pub.asc"), alice_trust,
                              openpgp::KeySource::ManualImport, 1, openpgp::PreferEncrypt::Mutual);
  return engine;
}

openpgp::AccountPgpEngine alice_engine(openpgp::PeerTrust ours_trust) {
  openpgp::AccountPgpEngine engine;
  // The identity comes from the secret key file, since this side has to decrypt; the contact entry
  // below needs just the public certificate.
  openpgp::set_engine_identity(engine, load_cert("alice.sec.asc"), address("alice", "example.org", "Alice"));
  engine.prefer_encrypt = openpgp::PreferEncrypt::Mutual;
  openpgp::insert_contact_key(engine, address("ours", "example.org", "Ours"), load_cert("ours.pub.asc"), ours_trust,
                              openpgp::KeySource::ManualImport, 1, openpgp::PreferEncrypt::Mutual);
  return engine;
}

mime::OutgoingMessage message_to_alice(const std::string& body_text) {
  mime::OutgoingMessage message;
  message.from = address("ours", "example.org", "Ours");
  message.to = {address("alice", "example.org", "Alice")};
  message.subject = "Plans";
  message.body_text = body_text;
  return message;
}

std::string armored_message(const std::string& fixture) { return read_fixture_text("messages/" + fixture); }

// A non-empty extra_headers must end in CR LF, because MIME-Version follows it directly. The
// armored text must not contain a line starting with --BB, which would end the part early.
std::string encrypted_mime(const std::string& from, const std::string& armored, const std::string& extra_headers) {
  return "From: " + from + "\r\nTo: ours@example.org\r\nSubject: secret\r\n" + extra_headers +
         "MIME-Version: 1.0\r\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";"
         " boundary=\"BB\"\r\n\r\n--BB\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n--BB\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         armored + "\r\n--BB--\r\n";
}

// The CR LF after the entity belongs to the delimiter, not to the signed content. A signature must
// therefore cover exactly the bytes passed as entity, without that final line break.
std::string signed_mime(const std::string& from, const std::string& entity, const std::string& signature,
                        const std::string& signature_type, const std::string& extra_headers) {
  return "From: " + from + "\r\nTo: ours@example.org\r\nSubject: signed\r\n" + extra_headers +
         "MIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha256;"
         " protocol=\"application/pgp-signature\"; boundary=\"SS\"\r\n\r\n--SS\r\n" +
         entity + "\r\n--SS\r\nContent-Type: " + signature_type + "\r\n\r\n" + signature + "\r\n--SS--\r\n";
}

}  // namespace larkspine::mail::pgpmime::testing
