#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/crypto/domain_keys.hpp"

namespace larkspine::mail::crypto {

// What a sealed column value or a fingerprint is bound to. `kind` and `field`
// are fixed ASCII labels (constants of the store areas); for a fingerprint the
// record id is the lookup's scope (for example the owning account).
struct RecordContext {
  std::string_view kind;
  std::string_view field;
  Uuid record_id;
};

[[nodiscard]] std::vector<std::uint8_t> record_aad(const RecordContext& context);

// SealedBlob JSON text for the column, bound to kind, record id and field.
[[nodiscard]] CryptoResult<std::string> seal_field(KeyView domain_key, const RecordContext& context,
                                                   std::span<const std::uint8_t> plaintext);
[[nodiscard]] CryptoResult<std::string> seal_field(KeyView domain_key, const RecordContext& context,
                                                   std::string_view plaintext);

// The column's text opened again; the plaintext must be UTF-8.
[[nodiscard]] CryptoResult<std::string> open_sealed_field(KeyView domain_key, const RecordContext& context,
                                                          std::string_view sealed_json);

}  // namespace larkspine::mail::crypto
