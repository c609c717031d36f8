// The store's one seam to the field-sealing primitives: domain keys, sealing
// and opening of column values, keyed fingerprints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "larkspine/crypto/error.hpp"
#include "larkspine/crypto/secret_bytes.hpp"
#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/uuid.hpp"

namespace larkspine::mail::store::detail {

enum class StoreDomain { Database, Configuration, MessageContent, Drafts, Contacts };

[[nodiscard]] crypto::SecretKey derive_store_key(crypto::KeyView master_key, StoreDomain domain);
// Not defined for the database domain, which has no fingerprint key.
[[nodiscard]] crypto::SecretKey derive_store_fingerprint_key(crypto::KeyView master_key, StoreDomain domain);

// A column's SealedBlob JSON text, bound to (kind, record id, field).
[[nodiscard]] crypto::CryptoResult<std::string> seal_value(crypto::KeyView key, std::string_view kind,
                                                           std::string_view field, const Uuid& record_id,
                                                           std::string_view plaintext);
// The UTF-8 plaintext of a sealed column value.
[[nodiscard]] crypto::CryptoResult<std::string> open_value(crypto::KeyView key, std::string_view kind,
                                                           std::string_view field, const Uuid& record_id,
                                                           std::string_view sealed);
// Seals and opens the fields of one record kind under an area's domain key.
// A failure is the area's "store.<area>.crypto_failed", logged under `target`.
// The key is borrowed from the area's handle, which must outlive the sealer.
class FieldSealer {
 public:
  FieldSealer(crypto::KeyView key, std::string_view kind, std::string_view target, std::string_view area) noexcept
      : key_(key), kind_(kind), target_(target), area_(area) {}

  [[nodiscard]] Result<std::string> seal(const Uuid& record_id, std::string_view field,
                                         std::string_view plaintext) const;
  [[nodiscard]] Result<std::string> open(const Uuid& record_id, std::string_view field, std::string_view sealed) const;
  // Absent stays absent.
  [[nodiscard]] Result<std::optional<std::string>> seal_optional(const Uuid& record_id, std::string_view field,
                                                                 const std::optional<std::string>& plaintext) const;
  [[nodiscard]] Result<std::optional<std::string>> open_optional(const Uuid& record_id, std::string_view field,
                                                                 const std::optional<std::string>& sealed) const;

 private:
  [[nodiscard]] MailError failed(const crypto::CryptoError& error) const;

  crypto::KeyView key_;
  std::string_view kind_;
  std::string_view target_;
  std::string_view area_;
};

// 64 lower-case hexadecimal characters.
[[nodiscard]] std::string fingerprint(crypto::KeyView fingerprint_key, std::string_view kind, std::string_view field,
                                      const Uuid& scope, std::string_view value);

}  // namespace larkspine::mail::store::detail
