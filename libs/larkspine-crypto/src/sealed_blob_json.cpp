/*
 * Converts sealed blobs to and from JSON, and combines this with sealing and opening to offer text
 * in and text out. One reader, read_blob, serves both JSON text and values nested in a larger
 * document. Parse failures share one prefix and are reported before the key is used.
 * open_blob_text parses, decrypts and then checks for UTF-8, stopping at the first step that
 * fails.
 */
#include <array>

#include "larkspine/crypto/sealed_blob.hpp"
#include "larkspine/mail/core/base64.hpp"
#include "larkspine/mail/core/json.hpp"
#include "larkspine/mail/core/text.hpp"

namespace larkspine::crypto {
namespace {

namespace json = mail::json;

constexpr std::array<std::string_view, 3> kBlobFields = {"v", "n", "ct"};

// Serves both n and ct; the field name is put in the error so that the two can be told apart.
std::expected<std::vector<std::uint8_t>, json::Error> read_base64(const json::ObjectReader& reader,
                                                                  std::string_view field) {
  auto text = reader.required_string(field);
  if (!text) return std::unexpected(text.error());
  auto bytes = mail::base64_decode_strict(*text);
  if (!bytes) return std::unexpected("invalid value: not strict Base64 in field `" + std::string(field) + "`");
  return std::move(*bytes);
}

// Checks field types and encoding only; the nonce length and the smallest ciphertext size are left
// to open_blob.
std::expected<SealedBlob, json::Error> read_blob(const json::Json& value) {
  auto reader = json::ObjectReader::open(value, kBlobFields, "SealedBlob");
  if (!reader) return std::unexpected(reader.error());
  auto v = reader->required_uint<std::uint8_t>("v");
  if (!v) return std::unexpected(v.error());
  auto n = read_base64(*reader, "n");
  if (!n) return std::unexpected(n.error());
  auto ct = read_base64(*reader, "ct");
  if (!ct) return std::unexpected(ct.error());
  return SealedBlob{*v, std::move(*n), std::move(*ct)};
}

CryptoError parse_error(std::string_view description) {
  return CryptoError::invalid_format("sealed blob parse: " + std::string(description));
}

}  // namespace

std::string sealed_blob_to_json(const SealedBlob& blob) {
  // Written by hand into one buffer: Base64 needs no escaping and this is on
  // every column write.
  const std::string version = std::to_string(blob.v);
  std::string out;
  // The 24 covers the fixed text, which is 5 + 6 + 8 + 2 = 21 characters, so the appends below
  // should not have to grow the buffer.
  out.reserve(24 + version.size() + mail::base64_encoded_size(blob.n.size()) +
              mail::base64_encoded_size(blob.ct.size()));
  // seal_blob_json writes this layout by itself, so a change to names or order here has to be made
  // there as well.
  out += "{\"v\":";
  out += version;
  out += ",\"n\":\"";
  mail::append_base64(out, blob.n);
  out += "\",\"ct\":\"";
  mail::append_base64(out, blob.ct);
  out += "\"}";
  return out;
}

json::Json sealed_blob_to_json_value(const SealedBlob& blob) {
  json::Json value = json::Json::object();
  value["v"] = blob.v;
  value["n"] = mail::base64_encode(blob.n);
  value["ct"] = mail::base64_encode(blob.ct);
  return value;
}

CryptoResult<SealedBlob> sealed_blob_from_json_value(const json::Json& value) {
  auto blob = read_blob(value);
  if (!blob) return std::unexpected(parse_error(blob.error()));
  return std::move(*blob);
}

// Malformed JSON and well-formed JSON of the wrong shape both come back as invalid-format errors
// with the same prefix.
CryptoResult<SealedBlob> sealed_blob_from_json(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(parse_error(value.error()));
  return sealed_blob_from_json_value(*value);
}

// Views the characters as bytes without copying them, so no second copy of the plaintext is left
// to wipe.
CryptoResult<std::string> seal_blob_text(KeyView key, std::span<const std::uint8_t> aad, std::string_view text) {
  return seal_blob_json(key, aad, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

CryptoResult<SecretBytes> open_blob_text(KeyView key, std::span<const std::uint8_t> aad, std::string_view json_text) {
  auto blob = sealed_blob_from_json(json_text);
  if (!blob) return std::unexpected(blob.error());
  auto plaintext = open_blob(key, aad, *blob);
  if (!plaintext) return std::unexpected(plaintext.error());
  // Decryption proves that the bytes are those that were sealed, not that they are text: a blob
  // sealed from binary data opens in open_blob and is refused here. The plaintext is wiped by its
  // destructor on this path.
  if (!mail::is_valid_utf8(plaintext->as_string_view())) {
    return std::unexpected(CryptoError::invalid_format("not utf-8"));
  }
  return std::move(*plaintext);
}

}  // namespace larkspine::crypto
