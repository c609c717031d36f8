#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/limits.hpp>
#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>
#include <larkspine/mail/openpgp/contacts.hpp>

namespace larkspine::mail::openpgp {

enum class EncryptionScheme : std::uint8_t { None = 0, OpenPgp = 1, LarkspineSecureEnvelope = 2 };

enum class SignatureStatus : std::uint8_t {
  Absent = 0,
  Valid = 1,
  ValidUnverifiedKey = 2,
  Invalid = 3,
  UnknownKey = 4
};
[[nodiscard]] int signature_rank(SignatureStatus status);
[[nodiscard]] std::string_view signature_status_name(SignatureStatus status);

struct SecurityView {
  EncryptionScheme scheme = EncryptionScheme::None;
  bool body_encrypted = false;
  bool subject_encrypted = false;
  bool attachments_encrypted = false;
  SignatureStatus signature = SignatureStatus::Absent;
  std::optional<std::string> signing_key_fingerprint;
  std::optional<std::string> algorithm_detail;
  std::vector<std::string> warnings;
};

struct DecryptedMessage {
  SecureBytes plaintext;  // wiped over its whole capacity when released
  SecurityView security;
};

struct SignatureSummary {
  std::vector<std::string> warnings;
  std::optional<std::string> signing_key_fingerprint;
  std::optional<std::string> algorithm_detail;
  SignatureStatus signature = SignatureStatus::Absent;
};

// Plaintexts up to this size are wholly parsed before the first byte is handed out.
inline constexpr std::size_t kLookAheadBytes = 26214400;

// `sender` is the message's From address: a good signature is Valid only when the verified
// or trusted contact that holds the signer's key is filed under that address.
[[nodiscard]] Result<DecryptedMessage> decrypt_message(std::span<const std::uint8_t> ciphertext,
                                                       const Certificate& identity,
                                                       std::span<const KnownCertificate> known_certificates,
                                                       const std::optional<MailboxAddress>& sender, ReferenceTime time);
[[nodiscard]] Result<DecryptedMessage> decrypt_message_now(std::span<const std::uint8_t> ciphertext,
                                                           const Certificate& identity,
                                                           std::span<const KnownCertificate> known_certificates,
                                                           const std::optional<MailboxAddress>& sender);

[[nodiscard]] Result<SignatureSummary> verify_detached_signature(std::span<const std::uint8_t> payload,
                                                                 std::span<const std::uint8_t> signature_block,
                                                                 std::span<const KnownCertificate> known_certificates,
                                                                 const std::optional<MailboxAddress>& sender,
                                                                 ReferenceTime time);
[[nodiscard]] Result<SignatureSummary> verify_detached_signature_now(
    std::span<const std::uint8_t> payload, std::span<const std::uint8_t> signature_block,
    std::span<const KnownCertificate> known_certificates, const std::optional<MailboxAddress>& sender);

// Names of OpenPGP symmetric and AEAD algorithm identifiers as shown in algorithm_detail.
[[nodiscard]] std::string symmetric_algorithm_name(int id);
[[nodiscard]] std::string aead_algorithm_name(int id);

}  // namespace larkspine::mail::openpgp
