/*
 * Turns an outgoing message and a send decision into the finished message text: cleartext,
 * multipart/signed or multipart/encrypted. plan_send gathers what is known about each recipient
 * and gets the decision; seal_message later carries that decision out, against contacts that may
 * have changed in between. Both sealed forms pass through build_signed_entity, which parts the
 * built message into outer headers and an inner MIME entity. The entity is then signed or
 * encrypted, and the result is written below the outer headers under a boundary that occurs in
 * none of the variable parts. Every step returns an error value, and a failure yields no partial
 * message.
 */
#include <larkspine/mail/pgpmime/seal.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/openpgp/write.hpp>

namespace larkspine::mail::pgpmime {
namespace {

using openpgp::AccountPgpEngine;

// The returned std::unexpected converts to a Result of whatever value type the caller has, so one
// helper serves functions with different results.
std::unexpected<MailError> fail(MailErrorKind kind, std::string_view diagnostic) {
  return std::unexpected(with_diagnostic(new_mail_error(kind), diagnostic));
}

void append(std::string& out, Bytes bytes) { out.append(as_text(bytes)); }

// An armoured text, line endings made canonical, always ending in CR LF.
void append_armored(std::string& out, std::string_view armored) {
  append_with_canonical_line_endings(out, as_bytes(armored));
  // The test reads the input, not out: a final LF there has already become CR LF in out. So "X\n"
  // and "X" both end as "X\r\n", and the delimiter written next starts on its own line.
  if (armored.empty() || armored.back() != '\n') out += "\r\n";
}

bool contains(Bytes haystack, std::string_view needle) {
  return as_text(haystack).find(needle) != std::string_view::npos;
}

std::array<std::uint8_t, 16> os_random_uuid() { return new_uuid_v4().bytes; }

// Signs the canonical entity and writes those same bytes as the first part. Each fallible step
// comes before the first write to out.
Result<std::string> build_signed_message(const AccountPgpEngine& engine, mime::OutgoingMessage message) {
  auto entity = build_signed_entity(std::move(message));
  if (!entity) return std::unexpected(entity.error());
  // This one buffer is both signed and written out. A verifier hashes the part it receives, so
  // changing a byte of it between the two uses would break the signature.
  const auto payload = canonicalize_line_endings(entity->entity);
  // Swapping with an empty temporary frees the memory at once, where clear() would keep the
  // capacity. The outer headers in the same struct are still needed below.
  std::vector<std::uint8_t>().swap(entity->entity);
  // One reference time serves both key selection and signing, so a key cannot be chosen at one
  // instant and used at a later one.
  const auto now = openpgp::reference_now();
  auto identity = openpgp::identity_with_open_secrets(engine);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto pair = openpgp::select_signing_keypair(*identity, now);
  if (!pair) return std::unexpected(pair.error());
  auto signature = openpgp::sign_detached_armored(*pair, payload, now);
  if (!signature) return std::unexpected(signature.error());
  // The boundary is searched for in both parts, because a line in either one that looked like a
  // delimiter would cut the message in the wrong place.
  const std::array<Bytes, 2> avoid = {Bytes(payload), as_bytes(signature->armored)};
  auto boundary = generate_boundary(avoid);
  if (!boundary) return std::unexpected(boundary.error());

  std::string out;
  out.reserve(entity->outer_headers.size() + payload.size() + signature->armored.size() + 1024);
  append(out, entity->outer_headers);
  out += "MIME-Version: 1.0\r\n";
  // The name follows the hash the signature was really made with, which is why the header can be
  // written only after signing.
  out += "Content-Type: multipart/signed; micalg=" + micalg_name(signature->hash_algorithm) + ";\r\n";
  out += " protocol=\"application/pgp-signature\";\r\n";
  out += " boundary=\"" + *boundary + "\"\r\n";
  out += "\r\n";
  out += "This is an OpenPGP/MIME signed message (RFC 3156).\r\n";
  out += "--" + *boundary + "\r\n";
  append(out, payload);
  // This line break belongs to the delimiter, not to the signed part. A payload "A\r\n" is written
  // as "A\r\n\r\n--", and a reader that takes one CR LF off is left with the signed bytes. Without
  // it the payload's own last line break would be taken instead.
  out += "\r\n";
  out += "--" + *boundary + "\r\n";
  out += "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n";
  out += "Content-Description: OpenPGP digital signature\r\n";
  out += "Content-Disposition: attachment; filename=\"signature.asc\"\r\n";
  out += "\r\n";
  append_armored(out, signature->armored);
  out += "--" + *boundary + "--\r\n";
  return out;
}

}  // namespace

// Maps an OpenPGP hash algorithm number to its micalg value: 8 gives "pgp-sha256". A number
// outside the table, such as 12, gives "pgp-unknown" instead of an error, so the message is still
// written.
std::string micalg_name(int hash_algorithm) {
  switch (hash_algorithm) {
    case 1:
      return "pgp-md5";
    case 2:
      return "pgp-sha1";
    case 3:
      return "pgp-ripemd160";
    case 8:
      return "pgp-sha256";
    case 9:
      return "pgp-sha384";
    case 10:
      return "pgp-sha512";
    case 11:
      return "pgp-sha224";
    default:
      return "pgp-unknown";
  }
}

// Builds one entry per address, in the order given. A recipient without a contact stays in the
// list with no candidates and Unknown trust, so decide_send sees the whole audience and not just
// those with keys.
Result<openpgp::SendDecision> plan_send(const AccountPgpEngine& engine, openpgp::EncryptionPolicy policy,
                                        std::span<const MailboxAddress> recipients) {
  std::vector<openpgp::SendRecipient> planned;
  planned.reserve(recipients.size());
  for (const MailboxAddress& address : recipients) {
    openpgp::SendRecipient r{address, {}, openpgp::PeerTrust::Unknown};
    const auto contact = engine.contacts.find(openpgp::address_key(address));
    if (contact != engine.contacts.end()) {
      // A contact supplies at most one candidate here. The fingerprint is the link to sealing,
      // where resolve_planned_certificates looks contacts up by it.
      r.candidates.push_back(
          openpgp::KeyCandidate{contact->second.fingerprint, contact->second.source, contact->second.trust});
      r.contact_trust = contact->second.trust;
    }
    planned.push_back(std::move(r));
  }
  return openpgp::decide_send(policy, planned, engine.autocrypt_enabled, engine.wkd_enabled);
}

// Takes the random source as a parameter so that collisions can be forced. An empty avoid list
// accepts the first draw.
Result<std::string> generate_boundary_ForTesting(std::span<const Bytes> avoid, const RandomUuidBytes& draw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The bound makes a source that keeps repeating a colliding value end in an error instead of an
  // endless loop.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto bytes = draw();
    // Sets the version 4 and variant bits whatever the source returned: 0xFF becomes 0x4F in byte
    // 6 and 0xBF in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    // The 12 characters here and 32 hex digits make 44, within the 70 that a MIME boundary may
    // have. "=-" cannot occur in valid quoted-printable or base64 text.
    std::string boundary = "=-larkspine-";
    for (std::uint8_t b : bytes) {
      boundary += kHex[b >> 4];
      boundary += kHex[b & 0x0F];
    }
    // Looks for the boundary anywhere in the text, not just at the start of a line, which is
    // stricter than a delimiter needs.
    if (std::none_of(avoid.begin(), avoid.end(), [&](Bytes text) { return contains(text, boundary); })) {
      return boundary;
    }
  }
  return fail(MailErrorKind::Internal, "could not generate a collision-free MIME boundary");
}

Result<std::string> generate_boundary(std::span<const Bytes> avoid) {
  return generate_boundary_ForTesting(avoid, os_random_uuid);
}

// Besides signing, encryption uses this too. The MIME fields, a blank line and the body become the
// entity; the remaining fields become the outer headers. An identifier or date set by the caller
// is kept.
Result<SignedEntity> build_signed_entity(mime::OutgoingMessage copy) {
  if (!copy.message_id) copy.message_id = mime::new_uuid_v4(copy.from.domain);
  if (!copy.date) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Tested before the cast to seconds, which truncates towards zero: half a second before the
    // epoch would become 0 and pass.
    if (since_epoch.count() < 0) return fail(MailErrorKind::Internal, "system clock is before the unix epoch");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    if (seconds > std::numeric_limits<std::int64_t>::max()) return fail(MailErrorKind::Internal, "clock overflow");
    copy.date = static_cast<std::int64_t>(seconds);
  }
  auto built = mime::build_outgoing_message(std::move(copy));
  if (!built) return std::unexpected(built.error());
  auto split = split_envelope(as_bytes(*built));
  if (!split) return std::unexpected(split.error());
  auto fields = parse_header_lines(split->header_block);
  if (!fields) return std::unexpected(fields.error());
  SignedEntity result;
  result.entity = collect_mime_header_lines(*fields);
  // The collected header lines each end in CR LF already, so this pair forms the blank line that
  // separates header from body.
  result.entity.push_back('\r');
  result.entity.push_back('\n');
  result.entity.insert(result.entity.end(), split->body.begin(), split->body.end());
  for (const HeaderLine& field : *fields) {
    // parse_header_lines gives names in lower case, so a plain comparison is enough. Both callers
    // write their own MIME-Version and Content-Type, and copying these fields outside as well
    // would duplicate them.
    if (field.name == "mime-version" || field.name.starts_with("content-")) continue;
    // raw keeps the original folding but not the final line break, which is put back here.
    result.outer_headers.insert(result.outer_headers.end(), field.raw.begin(), field.raw.end());
    result.outer_headers.push_back('\r');
    result.outer_headers.push_back('\n');
  }
  return result;
}

// Looks up the exact keys the plan named, keeping their order. An empty plan gives an empty list,
// which encrypt_to_recipients refuses.
Result<std::vector<openpgp::Certificate>> resolve_planned_certificates(
    const AccountPgpEngine& engine, std::span<const openpgp::PlannedRecipient> planned) {
  std::vector<openpgp::Certificate> certificates;
  certificates.reserve(planned.size());
  for (const openpgp::PlannedRecipient& recipient : planned) {
    // Contacts are keyed by address, so finding a fingerprint takes a linear search. If a
    // contact's key was replaced since planning, nothing matches and sealing stops instead of
    // using a key nobody decided on.
    const auto found = std::find_if(engine.contacts.begin(), engine.contacts.end(), [&](const auto& entry) {
      return entry.second.fingerprint == recipient.key.fingerprint;
    });
    if (found == engine.contacts.end()) {
      return fail(MailErrorKind::EncryptionKeyMissing, "the key chosen at planning time is no longer on record");
    }
    certificates.push_back(found->second.certificate);
  }
  return certificates;
}

// Requires own_address and identity to be set, since both are dereferenced unchecked; seal_message
// tests them first.
Result<std::string> autocrypt_field_value(const AccountPgpEngine& engine) {
  const MailboxAddress& own = *engine.own_address;
  const std::string addr = own.local_part + "@" + own.domain;
  // A ';' would end the addr attribute early, and a control character could break the header line.
  // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 and be refused as a
  // control character.
  if (std::any_of(addr.begin(), addr.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == ';'; })) {
    return std::unexpected(policy_violation_error("autocrypt-addr"));
  }
  auto key = openpgp::serialize_certificate(*engine.identity, false, false);
  if (!key) return fail(MailErrorKind::Internal, "key serialisation failed");
  const std::string base64 = base64_encode(std::span<const std::uint8_t>(key->data(), key->size()));
  std::string value = "addr=" + addr + "; ";
  if (engine.prefer_encrypt == openpgp::PreferEncrypt::Mutual) value += "prefer-encrypt=mutual; ";
  value += "keydata=";
  // Spaces between 64-character pieces give a header writer places to fold. 150 characters become
  // pieces of 64, 64 and 22 with two spaces.
  for (std::size_t i = 0; i < base64.size(); i += 64) {
    if (i > 0) value += ' ';
    value += base64.substr(i, 64);
  }
  // Measured on the finished value, with address and spaces included; a value of exactly the
  // maximum passes.
  if (value.size() > kMaxAutocryptValueBytes)
    return std::unexpected(policy_violation_error("autocrypt-header-too-long"));
  return value;
}

// A null signer gives an unsigned message, and a null self_recipient leaves the sender out of the
// targets.
Result<std::string> encrypt_to_recipients(mime::OutgoingMessage message,
                                          std::span<const openpgp::Certificate> recipients,
                                          const AccountPgpEngine* signer, const openpgp::Certificate* self_recipient) {
  auto entity = build_signed_entity(std::move(message));
  if (!entity) return std::unexpected(entity.error());
  if (recipients.empty())
    return fail(MailErrorKind::EncryptionKeyMissing, "refusing to encrypt to an empty recipient set");
  if (recipients.size() > kMaxRecipientCertificates) {
    return std::unexpected(policy_violation_error("recipient count exceeds the per-message bound"));
  }
  if (entity->entity.size() > kMaxMessageBytes) {
    return std::unexpected(policy_violation_error("plaintext exceeds the maximum message size"));
  }
  const auto now = openpgp::reference_now();
  std::vector<openpgp::EncryptionTarget> targets;
  // The extra slot is for the sender's own certificate.
  targets.reserve(recipients.size() + 1);
  const auto add_target = [&](const openpgp::Certificate& cert) -> Result<void> {
    auto key = openpgp::select_encryption_key(cert, now);
    if (!key) return std::unexpected(key.error());
    // The target holds a pointer to the certificate, so the caller's certificates must stay alive
    // and in place until encrypt_armored has returned.
    targets.push_back(openpgp::EncryptionTarget{&cert, key->fingerprint});
    return {};
  };
  for (const openpgp::Certificate& cert : recipients) {
    // One recipient without a usable encryption key fails the whole message, so nobody is left out
    // silently.
    if (auto added = add_target(cert); !added) return std::unexpected(added.error());
  }
  if (self_recipient != nullptr) {
    if (auto added = add_target(*self_recipient); !added) return std::unexpected(added.error());
  }
  std::optional<openpgp::SigningKeyPair> pair;
  if (signer != nullptr) {
    if (!signer->identity) return std::unexpected(policy_violation_error("no identity is installed; cannot send"));
    auto identity = openpgp::identity_with_open_secrets(*signer);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto selected = openpgp::select_signing_keypair(*identity, now);
    if (!selected) return std::unexpected(selected.error());
    pair = std::move(*selected);
  }
  // With a key pair, signing happens in this same call, so no separate signature part is written
  // below.
  auto armored = openpgp::encrypt_armored(entity->entity, targets, pair ? &*pair : nullptr, now);
  // The plaintext is not needed beside the message being written.
  std::vector<std::uint8_t>().swap(entity->entity);
  if (!armored) return std::unexpected(armored.error());
  const std::array<Bytes, 1> avoid = {as_bytes(*armored)};
  auto boundary = generate_boundary(avoid);
  if (!boundary) return std::unexpected(boundary.error());

  std::string out;
  out.reserve(entity->outer_headers.size() + armored->size() + 1024);
  // These headers, Subject included, travel outside the encryption; the armored text covers the
  // MIME fields and the body.
  append(out, entity->outer_headers);
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/encrypted;\r\n";
  out += " protocol=\"application/pgp-encrypted\";\r\n";
  out += " boundary=\"" + *boundary + "\"\r\n";
  out += "\r\n";
  out += "This is an OpenPGP/MIME encrypted message (RFC 3156).\r\n";
  out += "--" + *boundary + "\r\n";
  out += "Content-Type: application/pgp-encrypted\r\n";
  out += "Content-Description: PGP/MIME version identification\r\n";
  out += "\r\n";
  out += "Version: 1\r\n";
  out += "--" + *boundary + "\r\n";
  out += "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n";
  out += "Content-Description: OpenPGP encrypted message\r\n";
  out += "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n";
  out += "\r\n";
  append_armored(out, *armored);
  out += "--" + *boundary + "--\r\n";
  return out;
}

// Needs an identity even for cleartext. The Autocrypt header is added before the branches, so each
// form that is sent carries it when own_address is set.
Result<std::string> seal_message(const AccountPgpEngine& engine, mime::OutgoingMessage copy,
                                 const openpgp::SendDecision& decision) {
  if (!engine.identity) return std::unexpected(policy_violation_error("no identity is installed; cannot send"));
  if (engine.own_address) {
    auto value = autocrypt_field_value(engine);
    if (!value) return std::unexpected(value.error());
    // Existing fields go first, in any letter case: a reader that finds two valid Autocrypt
    // headers may learn from neither.
    std::erase_if(copy.custom_headers, [](const auto& field) { return to_ascii_lower(field.first) == "autocrypt"; });
    copy.custom_headers.emplace_back("Autocrypt", std::move(*value));
  }
  if (std::holds_alternative<openpgp::Cleartext>(decision)) return mime::build_outgoing_message(std::move(copy));
  if (std::holds_alternative<openpgp::SignOnly>(decision)) return build_signed_message(engine, std::move(copy));
  if (std::holds_alternative<openpgp::NeedsUserDecision>(decision)) {
    return std::unexpected(policy_violation_error("the send decision is unresolved; ask the user before sealing"));
  }
  const bool verified = std::holds_alternative<openpgp::EncryptVerified>(decision);
  // EncryptOpportunistic is assumed to be the one alternative left. A new alternative without its
  // own branch above would make std::get throw.
  const auto& planned = verified ? std::get<openpgp::EncryptVerified>(decision).planned
                                 : std::get<openpgp::EncryptOpportunistic>(decision).planned;
  auto certificates = resolve_planned_certificates(engine, planned);
  if (!certificates) return std::unexpected(certificates.error());
  // Encrypt to self as well: the Sent copy and the outbox row must stay readable by the sender.
  auto self = openpgp::public_part(*engine.identity);
  if (!self) return std::unexpected(self.error());
  // Only a verified decision passes the engine as signer; an opportunistic message goes out
  // encrypted but unsigned.
  return encrypt_to_recipients(std::move(copy), *certificates, verified ? &engine : nullptr, &*self);
}

}  // namespace larkspine::mail::pgpmime
