/*
 * Opens a received message: reads its fields, finds the sender, learns an Autocrypt key if the
 * header offers one, then removes one signed or encrypted layer and parses the result. Both layer
 * parsers split the outer body, check the media type of the control or signature part, call the
 * OpenPGP functions and rebuild a message from the outer fields and the inner entity. Learning
 * comes before the contact keys are listed, so signatures are checked against the updated
 * contacts. A failed step ends the opening with its error, but an unusable Autocrypt header only
 * skips learning.
 */
#include <larkspine/mail/pgpmime/open.hpp>

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::pgpmime {
namespace {

std::unexpected<MailError> parse_failed(std::string_view text) {
  return std::unexpected(message_parse_failed_error(text));
}

// Without a Content-Type the result is empty, which matches neither media type it is compared
// with.
std::string media_type_of_fields(std::span<const HeaderLine> fields) {
  const auto value = content_type_value(fields);
  return value ? media_type_of(*value) : std::string();
}

const char kSignedOnlySentence[] = "This message was signed but not encrypted: its contents were readable in transit.";

}  // namespace

bool declares_version_one(std::string_view control_body) {
  std::size_t start = 0;
  while (start <= control_body.size()) {
    std::size_t end = control_body.find('\n', start);
    if (end == std::string_view::npos) end = control_body.size();
    std::string_view line = control_body.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The whole line must match: "version: 1 " passes, "Version:1" and "Version: 10" do not.
    if (to_ascii_lower(trim_white_space(line)) == "version: 1") return true;
    start = end + 1;
  }
  return false;
}

Result<openpgp::KeyChangeView> learn_autocrypt_key(openpgp::AccountPgpEngine& engine,
                                                   const openpgp::AutocryptHeader& header, std::uint64_t now) {
  if (header.gossip) {
    return std::unexpected(
        policy_violation_error("gossip keys are not learned; a third party cannot seed a contact's key"));
  }
  return openpgp::observe_contact_key(engine, header.address, header.certificate, header.fingerprint,
                                      openpgp::KeySource::Autocrypt, header.prefer_encrypt, now);
}

Result<UnwrappedMessage> parse_multipart_encrypted(std::span<const HeaderLine> outer_fields, Bytes outer_body,
                                                   const openpgp::AccountPgpEngine& engine,
                                                   std::span<const openpgp::KnownCertificate> known,
                                                   const std::optional<MailboxAddress>& sender) {
  auto boundary = multipart_boundary(outer_fields);
  if (!boundary) return std::unexpected(boundary.error());
  auto parts = split_multipart(outer_body, *boundary);
  if (!parts) return std::unexpected(parts.error());
  // Further parts are accepted but not read.
  if (parts->size() < 2) return parse_failed("multipart/encrypted needs a version part and a payload part");
  auto control = split_envelope((*parts)[0]);
  if (!control) return std::unexpected(control.error());
  auto control_fields = parse_header_lines(control->header_block);
  if (!control_fields) return std::unexpected(control_fields.error());
  if (media_type_of_fields(*control_fields) != "application/pgp-encrypted") {
    return parse_failed("multipart/encrypted control part is not application/pgp-encrypted");
  }
  if (!declares_version_one(to_valid_utf8(as_text(control->body)))) {
    return parse_failed("multipart/encrypted control part does not declare Version: 1");
  }
  auto payload = split_envelope((*parts)[1]);
  if (!payload) return std::unexpected(payload.error());
  if (!engine.identity) return std::unexpected(policy_violation_error("no identity is installed; cannot open mail"));
  // The secrets are opened only after the structure has been checked, so a malformed message fails
  // without touching them.
  auto identity = openpgp::identity_with_open_secrets(engine);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto decrypted = openpgp::decrypt_message_now(payload->body, *identity, known, sender);
  if (!decrypted) return std::unexpected(decrypted.error());
  // The plaintext buffer wipes itself when `decrypted` goes; the rebuilt copy is for display.
  auto rebuilt = merge_outer_headers(outer_fields, decrypted->plaintext);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  return UnwrappedMessage{std::move(*rebuilt), std::move(decrypted->security)};
}

Result<UnwrappedMessage> parse_multipart_signed(std::span<const HeaderLine> outer_fields, Bytes outer_body,
                                                std::span<const openpgp::KnownCertificate> known,
                                                const std::optional<MailboxAddress>& sender) {
  auto boundary = multipart_boundary(outer_fields);
  if (!boundary) return std::unexpected(boundary.error());
  auto parts = split_multipart(outer_body, *boundary);
  if (!parts) return std::unexpected(parts.error());
  if (parts->size() < 2) return parse_failed("multipart/signed needs a content part and a signature part");
  const Bytes signed_entity = (*parts)[0];
  // The signature is checked over the entity with CR LF line ends, so a message whose breaks
  // became bare LF on the way can still verify.
  const auto payload = canonicalize_line_endings(signed_entity);
  auto signature_part = split_envelope((*parts)[1]);
  if (!signature_part) return std::unexpected(signature_part.error());
  auto signature_fields = parse_header_lines(signature_part->header_block);
  if (!signature_fields) return std::unexpected(signature_fields.error());
  if (media_type_of_fields(*signature_fields) != "application/pgp-signature") {
    return parse_failed("multipart/signed signature part is not application/pgp-signature");
  }
  // Only an error from this call stops the opening; the signature status in the summary is passed
  // on to the view as it is.
  auto summary = openpgp::verify_detached_signature_now(payload, signature_part->body, known, sender);
  if (!summary) return std::unexpected(summary.error());
  // Built from the part as received; the canonical copy serves the verification alone.
  auto rebuilt = merge_outer_headers(outer_fields, signed_entity);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  openpgp::SecurityView view;
  view.scheme = openpgp::EncryptionScheme::OpenPgp;
  view.signature = summary->signature;
  view.signing_key_fingerprint = summary->signing_key_fingerprint;
  view.algorithm_detail = summary->algorithm_detail;
  view.warnings = std::move(summary->warnings);
  // Added after the verifier's own warnings, whatever the signature status is.
  view.warnings.emplace_back(kSignedOnlySentence);
  return UnwrappedMessage{std::move(*rebuilt), std::move(view)};
}

Result<OpenedMessage> open_message(openpgp::AccountPgpEngine& engine, Bytes raw, std::uint64_t now) {
  // Checked first, so even a clear message is refused without an identity.
  if (!engine.identity) return std::unexpected(policy_violation_error("no identity is installed; cannot open mail"));
  auto split = split_envelope(raw);
  if (!split) return std::unexpected(split.error());
  auto fields = parse_header_lines(split->header_block);
  if (!fields) return std::unexpected(fields.error());
  const PgpMimeKind kind = detect_pgp_mime(*fields);

  OpenedMessage opened;
  // A clear message is parsed once, and its sender read from that parse; a
  // protected one has its header fields read alone. The sender names the
  // Autocrypt address and the contact a signature must match.
  std::optional<MailboxAddress> sender;
  if (kind == PgpMimeKind::Plain) {
    auto parsed = mime::parse_message(raw);
    if (!parsed) return std::unexpected(parsed.error());
    opened.message = std::move(*parsed);
    sender = mime::message_sender(opened.message);
  } else if (auto header = mime::parse_message_header(as_text(raw))) {
    // If the header cannot be parsed, sender stays empty: learning is skipped and the layer
    // parsers get no address to match a signature with.
    sender = mime::message_sender(*header);
  }

  if (engine.autocrypt_enabled && sender) {
    std::vector<std::string> values;
    for (const HeaderLine& field : *fields) {
      // Repeated Autocrypt fields are all collected and handed over together, leaving the choice
      // to the parser.
      if (field.name == "autocrypt") values.push_back(field.value);
    }
    auto header = openpgp::parse_autocrypt_header(values, *sender);
    // The call may fail, or succeed without a header to use. Both leave the contacts unchanged and
    // the opening goes on.
    if (header && *header) {
      auto change = learn_autocrypt_key(engine, **header, now);
      // Unlike an unusable header, a failure to record the key ends the opening.
      if (!change) return std::unexpected(change.error());
      // A record the user decided on is kept against a new header key: then
      // nothing was learned, and the kept key must not be shown as learned.
      const auto* changed = std::get_if<openpgp::KeyChanged>(&*change);
      // Looked up after learning, to see which key the contact holds now. If the header brings key
      // B and the record stays at A, the change names B, the fingerprints differ and learned_key
      // stays empty. Without a KeyChanged result the stored fingerprint is reported.
      const auto contact = engine.contacts.find(openpgp::address_key(*sender));
      if (contact != engine.contacts.end() &&
          (changed == nullptr || contact->second.fingerprint == changed->new_key.fingerprint)) {
        opened.learned_key = contact->second.fingerprint;
      }
      // Moved last, because changed points into change and the test above still reads it.
      opened.key_change = std::move(*change);
    }
  }
  if (kind == PgpMimeKind::Plain) return opened;

  const auto known = openpgp::list_contact_keys(engine);
  std::vector<std::uint8_t> rebuilt;
  if (kind == PgpMimeKind::Encrypted) {
    auto unwrapped = parse_multipart_encrypted(*fields, split->body, engine, known, sender);
    if (!unwrapped) return std::unexpected(unwrapped.error());
    rebuilt = std::move(unwrapped->rebuilt);
    opened.security = std::move(unwrapped->security);
  } else {
    auto unwrapped = parse_multipart_signed(*fields, split->body, known, sender);
    if (!unwrapped) return std::unexpected(unwrapped.error());
    rebuilt = std::move(unwrapped->rebuilt);
    opened.security = std::move(unwrapped->security);
  }
  // The rebuilt message carries the inner Content-Type, so this parse sees the content instead of
  // the envelope. A further PGP/MIME layer inside it is not opened.
  auto parsed = mime::parse_message(rebuilt);
  if (!parsed) return std::unexpected(parsed.error());
  opened.message = std::move(*parsed);
  return opened;
}

}  // namespace larkspine::mail::pgpmime
