/*
 * Declares the opening of received PGP/MIME mail: open_message reads the outer header, hands a
 * protected body to the encrypted or signed parser, and parses the message which that parser
 * rebuilds. Only the calls that may learn an Autocrypt key take the engine as mutable.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/mime/parse.hpp>
#include <larkspine/mail/openpgp/autocrypt.hpp>
#include <larkspine/mail/openpgp/engine.hpp>
#include <larkspine/mail/openpgp/message.hpp>
#include <larkspine/mail/pgpmime/entity.hpp>

namespace larkspine::mail::pgpmime {

struct OpenedMessage {
  mime::ParsedMessage message;
  openpgp::SecurityView security;
  // Fingerprint held for the sender after learning; empty when the contact kept another key than
  // the one in the header.
  std::optional<std::string> learned_key;
  // Set whenever an Autocrypt header was processed, even if learned_key stays empty.
  std::optional<openpgp::KeyChangeView> key_change;
};

// Removes one PGP/MIME layer of a received message and parses what is to be shown.
// `now` is Unix seconds (0 when the clock reads before 1970).
[[nodiscard]] Result<OpenedMessage> open_message(openpgp::AccountPgpEngine& engine, Bytes raw, std::uint64_t now);

// The rebuilt bytes are a complete message: outer fields, the inner entity's MIME fields and its
// body, ready for the MIME parser.
struct UnwrappedMessage {
  std::vector<std::uint8_t> rebuilt;
  openpgp::SecurityView security;
};

// `sender` is the message's From address (signatures are Valid only for its own contact).
[[nodiscard]] Result<UnwrappedMessage> parse_multipart_encrypted(std::span<const HeaderLine> outer_fields,
                                                                 Bytes outer_body,
                                                                 const openpgp::AccountPgpEngine& engine,
                                                                 std::span<const openpgp::KnownCertificate> known,
                                                                 const std::optional<MailboxAddress>& sender);
[[nodiscard]] Result<UnwrappedMessage> parse_multipart_signed(std::span<const HeaderLine> outer_fields,
                                                              Bytes outer_body,
                                                              std::span<const openpgp::KnownCertificate> known,
                                                              const std::optional<MailboxAddress>& sender);
// Case and surrounding white space are ignored, but the blank after the colon must be there.
[[nodiscard]] bool declares_version_one(std::string_view control_body);
[[nodiscard]] Result<openpgp::KeyChangeView> learn_autocrypt_key(openpgp::AccountPgpEngine& engine,
                                                                 const openpgp::AutocryptHeader& header,
                                                                 std::uint64_t now);

}  // namespace larkspine::mail::pgpmime
