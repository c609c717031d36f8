/*
 * Seals one field of a record under a domain key and opens it again. Both directions build their
 * associated data through record_aad, so a sealed text opens only with the key, kind, id and field
 * it was sealed with.
 */
#include "larkspine/mail/crypto/sealed_field.hpp"

#include "labels.hpp"
#include "larkspine/crypto/aad.hpp"
#include "larkspine/crypto/sealed_blob.hpp"
#include "larkspine/mail/core/text.hpp"

namespace larkspine::mail::crypto {

namespace lc = ::larkspine::crypto;

std::vector<std::uint8_t> record_aad(const RecordContext& context) {
  const std::string id = context.record_id.to_string();
  // The order of the pairs belongs to the binding; reordering them would stop stored values from
  // opening.
  return lc::encode_aad({{labels::kProductKey, labels::kRecordProduct},
                         {labels::kKindKey, context.kind},
                         {labels::kIdKey, id},
                         {labels::kFieldKey, context.field}});
}

CryptoResult<std::string> seal_field(KeyView domain_key, const RecordContext& context,
                                     std::span<const std::uint8_t> plaintext) {
  return lc::seal_blob_json(domain_key, record_aad(context), plaintext);
}

CryptoResult<std::string> seal_field(KeyView domain_key, const RecordContext& context, std::string_view plaintext) {
  return seal_field(domain_key, context,
                    std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

CryptoResult<std::string> open_sealed_field(KeyView domain_key, const RecordContext& context,
                                            std::string_view sealed_json) {
  auto blob = lc::sealed_blob_from_json(sealed_json);
  if (!blob) return std::unexpected(blob.error());
  auto plaintext = lc::open_blob(domain_key, record_aad(context), *blob);
  if (!plaintext) return std::unexpected(plaintext.error());
  // Sealing takes arbitrary bytes, so the text check comes here, after decryption: the bytes 63 61
  // 66 e9 seal without error but are refused on opening.
  if (!is_valid_utf8(plaintext->as_string_view())) return std::unexpected(CryptoError::invalid_format("not utf-8"));
  return std::string(plaintext->as_string_view());
}

}  // namespace larkspine::mail::crypto
