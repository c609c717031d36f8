/*
 * Converts key envelopes and their KDF parameters to and from JSON values. Reading runs through
 * read_envelope and read_kdf, which stop at the first bad field and return a plain error text; the
 * public functions put a prefix on that text and turn it into an invalid-format CryptoError.
 * Writing builds objects with the same field names the readers ask for, so both directions have to
 * change together. The sealed part goes through the sealed blob converters both ways.
 */
#include <array>

#include "envelope_kinds.hpp"
#include "larkspine/crypto/key_envelope.hpp"
#include "larkspine/mail/core/base64.hpp"
#include "larkspine/mail/core/json.hpp"

namespace larkspine::crypto {
namespace {

namespace json = mail::json;

// Each KDF field is named in three places: here, in read_kdf and in kdf_params_to_json_value.
constexpr std::array<std::string_view, 5> kKdfFields = {"algorithm", "version", "m_cost_kib", "t_cost", "parallelism"};
constexpr std::array<std::string_view, 7> kEnvelopeFields = {"id",   "envelope_type", "version",   "kdf",
                                                             "salt", "sealed",        "created_at"};

// Checks presence and integer type, not cost limits: an m_cost_kib of 1 is read as it stands, and
// derive_kek is what refuses it.
std::expected<KdfParams, json::Error> read_kdf(const json::Json& value) {
  auto reader = json::ObjectReader::open(value, kKdfFields, "KdfParams");
  if (!reader) return std::unexpected(reader.error());
  KdfParams params;
  auto algorithm = reader->required_string("algorithm");
  if (!algorithm) return std::unexpected(algorithm.error());
  params.algorithm = std::move(*algorithm);
  auto version = reader->required_uint<std::uint32_t>("version");
  if (!version) return std::unexpected(version.error());
  auto m_cost = reader->required_uint<std::uint32_t>("m_cost_kib");
  if (!m_cost) return std::unexpected(m_cost.error());
  auto t_cost = reader->required_uint<std::uint32_t>("t_cost");
  if (!t_cost) return std::unexpected(t_cost.error());
  auto parallelism = reader->required_uint<std::uint32_t>("parallelism");
  if (!parallelism) return std::unexpected(parallelism.error());
  params.version = *version;
  params.m_cost_kib = *m_cost;
  params.t_cost = *t_cost;
  params.parallelism = *parallelism;
  return params;
}

// Wraps a nested failure so that the text says where it happened.
std::string in_field(std::string_view field, std::string_view error) {
  return std::string(error) + " in field `" + std::string(field) + "`";
}

// Fields are read in the order of kEnvelopeFields, so a value with several faults reports only the
// first. The envelope is returned only after each step has passed, never half filled.
std::expected<KeyEnvelope, json::Error> read_envelope(const json::Json& value) {
  auto reader = json::ObjectReader::open(value, kEnvelopeFields, "KeyEnvelope");
  if (!reader) return std::unexpected(reader.error());
  KeyEnvelope envelope;

  auto id_text = reader->required_string("id");
  if (!id_text) return std::unexpected(id_text.error());
  auto id = mail::parse_uuid(*id_text);
  if (!id) return std::unexpected(std::string("invalid value: not a UUID in field `id`"));
  envelope.id = *id;

  auto kind_value = reader->required_value("envelope_type");
  if (!kind_value) return std::unexpected(kind_value.error());
  auto kind = json::read_enum(**kind_value, kEnvelopeKindNames);
  if (!kind) return std::unexpected(in_field("envelope_type", kind.error()));
  // The number from read_enum is taken directly as the enum value, so the order of
  // kEnvelopeKindNames has to agree with EnvelopeKind.
  envelope.envelope_type = static_cast<EnvelopeKind>(*kind);

  auto version = reader->required_uint<std::uint32_t>("version");
  if (!version) return std::unexpected(version.error());
  envelope.version = *version;

  // A missing kdf and a null one mean the same and are no error here: the optional stays empty,
  // and unwrap_master_key refuses such an envelope later.
  if (const json::Json* kdf = reader->find("kdf"); kdf != nullptr && !kdf->is_null()) {
    auto params = read_kdf(*kdf);
    if (!params) return std::unexpected(in_field("kdf", params.error()));
    envelope.kdf = std::move(*params);
  }

  auto salt_text = reader->required_string("salt");
  if (!salt_text) return std::unexpected(salt_text.error());
  // Only the encoding is checked; whether the salt is long enough is left to derive_kek.
  auto salt = mail::base64_decode_strict(*salt_text);
  if (!salt) return std::unexpected(std::string("invalid value: not strict Base64 in field `salt`"));
  envelope.salt = std::move(*salt);

  auto sealed_value = reader->required_value("sealed");
  if (!sealed_value) return std::unexpected(sealed_value.error());
  auto sealed = sealed_blob_from_json_value(**sealed_value);
  // The detail already starts with the blob reader's own prefix, so the final text names both
  // levels, the inner fault first and then the field `sealed`.
  if (!sealed) return std::unexpected(in_field("sealed", sealed.error().detail));
  envelope.sealed = std::move(*sealed);

  auto created_at = reader->required_string("created_at");
  if (!created_at) return std::unexpected(created_at.error());
  // Kept as text and not parsed as a time, so it is written back exactly as it was read.
  envelope.created_at = std::move(*created_at);
  return envelope;
}

}  // namespace

json::Json kdf_params_to_json_value(const KdfParams& params) {
  json::Json value = json::Json::object();
  value["algorithm"] = params.algorithm;
  value["version"] = params.version;
  value["m_cost_kib"] = params.m_cost_kib;
  value["t_cost"] = params.t_cost;
  value["parallelism"] = params.parallelism;
  return value;
}

CryptoResult<KdfParams> kdf_params_from_json_value(const json::Json& value) {
  auto params = read_kdf(value);
  if (!params) return std::unexpected(CryptoError::invalid_format("kdf params parse: " + params.error()));
  // The result type differs from that of params, so the value is moved out explicitly; returning
  // *params alone would copy it.
  return std::move(*params);
}

// The order of these assignments is the key order of the output, which a test compares name by
// name.
json::Json key_envelope_to_json_value(const KeyEnvelope& envelope) {
  json::Json value = json::Json::object();
  value["id"] = envelope.id.to_string();
  value["envelope_type"] = std::string(envelope_kind_name(envelope.envelope_type));
  value["version"] = envelope.version;
  // Written as null when there are no parameters, so the field is present either way;
  // read_envelope turns the null back into an empty optional.
  value["kdf"] = envelope.kdf ? kdf_params_to_json_value(*envelope.kdf) : json::Json(nullptr);
  value["salt"] = mail::base64_encode(envelope.salt);
  value["sealed"] = sealed_blob_to_json_value(envelope.sealed);
  value["created_at"] = envelope.created_at;
  return value;
}

CryptoResult<KeyEnvelope> key_envelope_from_json_value(const json::Json& value) {
  auto envelope = read_envelope(value);
  if (!envelope) return std::unexpected(CryptoError::invalid_format("key envelope parse: " + envelope.error()));
  return std::move(*envelope);
}

}  // namespace larkspine::crypto
