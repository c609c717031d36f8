/*
 * Turns fingerprints into JSON text and reads the `input` records for key import and verification.
 * Both record readers share one template and differ only in record type, name and field list. The
 * readers taking Args hand them to `decoded`, so their callers get a string error instead of a
 * json::Error.
 */
#include "wire/pgp.hpp"

#include "wire/common.hpp"

#include <array>
#include <string_view>

namespace larkspine::mail::desktop {

std::string fingerprint_object_to_json(const std::string& fingerprint) {
  json::Json out = json::Json::object();
  out["fingerprint"] = fingerprint;
  return json_text(out);
}

std::string optional_fingerprint_to_json(const std::optional<std::string>& fingerprint) {
  // Only nullopt gives null; an empty string still goes through text_to_json.
  return fingerprint ? text_to_json(*fingerprint) : std::string("null");
}

namespace {

// A record of three texts given as an object or as an array in field order.
template <class Record>
std::expected<Record, json::Error> decode_text_record(const json::Json& value, std::string_view record_name,
                                                      const std::array<std::string_view, 3>& fields) {
  auto reader = json::ObjectReader::open(value, fields, record_name);
  if (!reader) return std::unexpected(reader.error());
  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto text = reader->required_string(fields[i]);
    // The first field that fails ends the read, so no partly filled record is returned.
    if (!text) return std::unexpected(text.error());
    texts[i] = std::move(*text);
  }
  // Filled by position: `fields` must follow Record's member order, since swapped texts would
  // still compile. texts[2] is `public_key` for an import, `fingerprint` for a verification.
  return Record{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

}  // namespace

std::expected<PgpImportInput, json::Error> read_pgp_import_input(const json::Json& value) {
  return decode_text_record<PgpImportInput>(value, "PgpImportInput", {"account_id", "address", "public_key"});
}

std::expected<PgpVerifyInput, json::Error> read_pgp_verify_input(const json::Json& value) {
  return decode_text_record<PgpVerifyInput>(value, "PgpVerifyInput", {"account_id", "address", "fingerprint"});
}

std::expected<PgpImportInput, std::string> read_pgp_import(commands::Args& args) {
  return args.decoded("input", read_pgp_import_input);
}

std::expected<PgpVerifyInput, std::string> read_pgp_verify(commands::Args& args) {
  return args.decoded("input", read_pgp_verify_input);
}

}  // namespace larkspine::mail::desktop
