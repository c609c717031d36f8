#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/limits.hpp>
#include <larkspine/mail/mime/build.hpp>
#include <larkspine/mail/openpgp/engine.hpp>
#include <larkspine/mail/openpgp/send_decision.hpp>
#include <larkspine/mail/pgpmime/entity.hpp>

namespace larkspine::mail::pgpmime {

inline constexpr std::size_t kMaxAutocryptValueBytes = 16384;
inline constexpr std::size_t kMaxRecipientCertificates = 256;

[[nodiscard]] Result<openpgp::SendDecision> plan_send(const openpgp::AccountPgpEngine& engine,
                                                      openpgp::EncryptionPolicy policy,
                                                      std::span<const MailboxAddress> recipients);

// The bytes to submit: plain, multipart/signed or multipart/encrypted as the decision says.
// Encrypted messages are also encrypted to the account's own key, so its Sent copy stays readable.
// Takes the message by value: a caller done with it moves it in, so its
// attachments are not copied.
[[nodiscard]] Result<std::string> seal_message(const openpgp::AccountPgpEngine& engine, mime::OutgoingMessage message,
                                               const openpgp::SendDecision& decision);

struct SignedEntity {
  std::vector<std::uint8_t> entity;         // MIME fields, CR LF, body
  std::vector<std::uint8_t> outer_headers;  // every other field, each ending in CR LF
};
[[nodiscard]] Result<SignedEntity> build_signed_entity(mime::OutgoingMessage message);

[[nodiscard]] Result<std::vector<openpgp::Certificate>> resolve_planned_certificates(
    const openpgp::AccountPgpEngine& engine, std::span<const openpgp::PlannedRecipient> planned);

// "=-larkspine-" and a random UUID in 32 hex digits, occurring in none of `avoid`.
[[nodiscard]] Result<std::string> generate_boundary(std::span<const Bytes> avoid);
using RandomUuidBytes = std::function<std::array<std::uint8_t, 16>()>;
[[nodiscard]] Result<std::string> generate_boundary_ForTesting(std::span<const Bytes> avoid,
                                                               const RandomUuidBytes& draw);

// The Autocrypt field value for the engine's identity and address.
[[nodiscard]] Result<std::string> autocrypt_field_value(const openpgp::AccountPgpEngine& engine);

// Encrypts the message entity to `recipients` (1 to 256) and, when given, to `self_recipient`;
// signs inside when `signer` is given.
[[nodiscard]] Result<std::string> encrypt_to_recipients(mime::OutgoingMessage message,
                                                        std::span<const openpgp::Certificate> recipients,
                                                        const openpgp::AccountPgpEngine* signer,
                                                        const openpgp::Certificate* self_recipient = nullptr);

// "pgp-sha256" and the like, by OpenPGP hash algorithm identifier.
[[nodiscard]] std::string micalg_name(int hash_algorithm);

}  // namespace larkspine::mail::pgpmime
