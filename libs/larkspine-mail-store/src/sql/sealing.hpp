// The store's one seam to the field-sealing primitives: domain keys, sealing
// and opening of column values, keyed fingerprints.
#pragma once

#include <string>
#include <string_view>

#include "larkspine/crypto/error.hpp"
#include "larkspine/crypto/secret_bytes.hpp"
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
// 64 lower-case hexadecimal characters.
[[nodiscard]] std::string fingerprint(crypto::KeyView fingerprint_key, std::string_view kind,
                                      std::string_view field, const Uuid& scope, std::string_view value);

}  // namespace larkspine::mail::store::detail
