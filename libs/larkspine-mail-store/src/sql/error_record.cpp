/*
 * Turns a MailError into a flat JSON object and back, with its enum members written as names.
 * Encoding gathers the text in a JsonWriter, which reports invalid UTF-8 only at finish().
 * Decoding parses the text, then reads field by field and stops at the first fault. Both
 * directions report failures under the caller's `area`.
 */
#include "larkspine/mail/store/error_record.hpp"

#include <array>

#include "larkspine/mail/core/json.hpp"
#include "sql/json_read.hpp"
#include "sql/json_write.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

// These must agree with the keys that encode_mail_error_json writes and read_mail_error asks for;
// a new field has to be added in all three places.
constexpr std::array<std::string_view, 7> kFields = {
    "code", "message", "retryable", "severity", "recommended_action", "correlation_id", "diagnostic"};

std::expected<MailError, json::Error> read_mail_error(const json::Json& value) {
  auto reader = json::ObjectReader::open(value, kFields, "MailError");
  if (!reader) return std::unexpected(reader.error());

  auto code_value = reader->required_value("code");
  if (!code_value) return std::unexpected(code_value.error());
  // Accepts `"X"` as well as `{"X": null}`, though the encoder writes only the first. A name that
  // kind_from_name does not know is an error, not a default.
  auto code = detail::read_named_enum(**code_value, "code", kind_from_name);
  if (!code) return std::unexpected(code.error());

  auto message = reader->required_string("message");
  if (!message) return std::unexpected(message.error());

  auto retry_value = reader->required_value("retryable");
  if (!retry_value) return std::unexpected(retry_value.error());
  auto retryable = detail::read_named_enum(**retry_value, "retryable", retry_class_from_name);
  if (!retryable) return std::unexpected(retryable.error());

  auto severity_value = reader->required_value("severity");
  if (!severity_value) return std::unexpected(severity_value.error());
  auto severity = detail::read_named_enum(**severity_value, "severity", severity_from_name);
  if (!severity) return std::unexpected(severity.error());

  auto action = reader->required_string("recommended_action");
  if (!action) return std::unexpected(action.error());
  auto correlation = reader->required_string("correlation_id");
  if (!correlation) return std::unexpected(correlation.error());
  // The one field read as optional: the encoder writes its key even without a text, with null as
  // the value.
  auto diagnostic = reader->optional_string("diagnostic");
  if (!diagnostic) return std::unexpected(diagnostic.error());

  // The values are matched by position, so their order must follow the members of MailError; two
  // swapped strings would still compile.
  return MailError{*code,
                   std::move(*message),
                   *retryable,
                   *severity,
                   std::move(*action),
                   std::move(*correlation),
                   std::move(*diagnostic)};
}

}  // namespace

Result<std::string> encode_mail_error_json(std::string_view area, const MailError& error) {
  detail::JsonWriter out;
  out.raw('{');
  // `true` leaves out the leading comma, so it belongs to the first key alone.
  out.key("code", true);
  out.string(kind_name(error.code));
  out.key("message");
  out.string(error.message);
  out.key("retryable");
  out.string(retry_class_name(error.retryable));
  out.key("severity");
  out.string(severity_name(error.severity));
  out.key("recommended_action");
  out.string(error.recommended_action);
  out.key("correlation_id");
  out.string(error.correlation_id);
  out.key("diagnostic");
  out.optional_string(error.diagnostic);
  out.raw('}');
  // finish() can be called only on an rvalue, hence the move; `out` is not used afterwards.
  auto text = std::move(out).finish();
  if (!text) return std::unexpected(detail::json_encode_failed(area, text.error()));
  return std::move(*text);
}

Result<MailError> decode_mail_error_json(std::string_view area, std::string_view json_text) {
  auto value = json::parse_strict(json_text);
  if (!value) return std::unexpected(detail::json_decode_failed(area, value.error()));
  auto error = read_mail_error(*value);
  if (!error) return std::unexpected(detail::json_decode_failed(area, error.error()));
  return std::move(*error);
}

}  // namespace larkspine::mail::store
