/*
 * Encrypts and decrypts single column values and computes keyed fingerprints by passing the work
 * to the mail crypto library. The free functions map a StoreDomain to that library's key domain
 * and pack kind, field and record id into the context a value is bound to. FieldSealer adds a
 * fixed key and kind to seal_value and open_value, and turns their CryptoError into a logged
 * MailError. A value therefore opens only with the key, kind, field and record id it was sealed
 * with.
 */
#include "sql/sealing.hpp"

#include "larkspine/mail/crypto/domain_keys.hpp"
#include "larkspine/mail/crypto/fingerprint.hpp"
#include "larkspine/mail/crypto/sealed_field.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store::detail {
namespace {

// Has no default label, so a compiler that warns about unhandled enumerators points here when
// StoreDomain grows.
mail::crypto::KeyDomain key_domain(StoreDomain domain) {
  switch (domain) {
    case StoreDomain::Database:
      return mail::crypto::KeyDomain::Database;
    case StoreDomain::Configuration:
      return mail::crypto::KeyDomain::Configuration;
    case StoreDomain::MessageContent:
      return mail::crypto::KeyDomain::MessageContent;
    case StoreDomain::Drafts:
      return mail::crypto::KeyDomain::Drafts;
    case StoreDomain::Contacts:
      return mail::crypto::KeyDomain::Contacts;
  }
  // Reached only by a value outside the five enumerators; without it the function could end with
  // no return value.
  return mail::crypto::KeyDomain::Database;
}

// Absent stays absent; a present value goes through `transform`.
template <class F>
Result<std::optional<std::string>> apply_to_present(const std::optional<std::string>& value, F transform) {
  // An empty string counts as present and still goes through the transform; only nullopt skips it.
  if (!value) return std::optional<std::string>{};
  auto done = transform(*value);
  if (!done) return std::unexpected(done.error());
  return std::optional<std::string>(std::move(*done));
}

}  // namespace

crypto::SecretKey derive_store_key(crypto::KeyView master_key, StoreDomain domain) {
  return mail::crypto::derive_domain_key(master_key, key_domain(domain));
}

crypto::SecretKey derive_store_fingerprint_key(crypto::KeyView master_key, StoreDomain domain) {
  return mail::crypto::derive_fingerprint_key(master_key, key_domain(domain));
}

crypto::CryptoResult<std::string> seal_value(crypto::KeyView key, std::string_view kind, std::string_view field,
                                             const Uuid& record_id, std::string_view plaintext) {
  return mail::crypto::seal_field(key, mail::crypto::RecordContext{kind, field, record_id}, plaintext);
}

crypto::CryptoResult<std::string> open_value(crypto::KeyView key, std::string_view kind, std::string_view field,
                                             const Uuid& record_id, std::string_view sealed) {
  return mail::crypto::open_sealed_field(key, mail::crypto::RecordContext{kind, field, record_id}, sealed);
}

// The scope fills the slot that holds the record id in sealing, so fingerprints meant to be
// compared must be made with the same scope.
std::string fingerprint(crypto::KeyView fingerprint_key, std::string_view kind, std::string_view field,
                        const Uuid& scope, std::string_view value) {
  return mail::crypto::keyed_fingerprint(fingerprint_key, mail::crypto::RecordContext{kind, field, scope}, value);
}

// The caller gets only the code, for example "store.outbox.crypto_failed" when area_ is "outbox".
// kind_, target_ and area_ are views, so the text behind them must live as long as the sealer.
MailError FieldSealer::failed(const crypto::CryptoError& error) const {
  return logged_store_failure(target_, area_, "crypto_failed", larkspine::crypto::format_crypto_error(error));
}

Result<std::string> FieldSealer::seal(const Uuid& record_id, std::string_view field, std::string_view plaintext) const {
  auto sealed = seal_value(key_, kind_, field, record_id, plaintext);
  if (!sealed) return std::unexpected(failed(sealed.error()));
  return std::move(*sealed);
}

Result<std::string> FieldSealer::open(const Uuid& record_id, std::string_view field, std::string_view sealed) const {
  auto plain = open_value(key_, kind_, field, record_id, sealed);
  if (!plain) return std::unexpected(failed(plain.error()));
  return std::move(*plain);
}

Result<std::optional<std::string>> FieldSealer::seal_optional(const Uuid& record_id, std::string_view field,
                                                              const std::optional<std::string>& plaintext) const {
  // A failure was already logged inside seal(), so it is passed on as it is and logged once.
  return apply_to_present(plaintext, [&](std::string_view text) { return seal(record_id, field, text); });
}

Result<std::optional<std::string>> FieldSealer::open_optional(const Uuid& record_id, std::string_view field,
                                                              const std::optional<std::string>& sealed) const {
  return apply_to_present(sealed, [&](std::string_view text) { return open(record_id, field, text); });
}

}  // namespace larkspine::mail::store::detail
