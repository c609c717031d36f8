/*
 * Builds the storage errors that the store areas return, and splits each failure in two: the
 * caller gets a short code, and the detail goes to an error-level log event where the function
 * writes one.
 */
#include "sql/store_errors.hpp"

#include "larkspine/mail/core/log.hpp"

namespace larkspine::mail::store::detail {

std::string store_code(std::string_view area, std::string_view word) {
  std::string code = "store.";
  code += area;
  code += '.';
  code += word;
  return code;
}

MailError store_failure(std::string_view area, std::string_view word) {
  return storage_failure_error(store_code(area, word));
}

MailError logged_store_failure(std::string_view target, std::string_view area, std::string_view word,
                               std::string_view underlying) {
  const std::string code = store_code(area, word);
  log::error(target, code, {{"error", std::string(underlying)}});
  return storage_failure_error(code);
}

// The event name is the same for every area, so `repo` tells them apart in the log; the returned
// code names the area itself.
MailError json_encode_failed(std::string_view area, std::string_view underlying) {
  log::error(kTargetSql, "store.json_encode_failed", {{"error", std::string(underlying)}, {"repo", std::string(area)}});
  return storage_failure_error(store_code(area, "json_encode_failed"));
}

MailError json_decode_failed(std::string_view area, std::string_view underlying) {
  log::error(kTargetSql, "store.json_decode_failed", {{"error", std::string(underlying)}, {"repo", std::string(area)}});
  return storage_failure_error(store_code(area, "json_decode_failed"));
}

// Event and error carry different codes: area "messages" with word "bad_size" logs
// "store.messages.integer_out_of_range" but returns "store.messages.bad_size".
MailError integer_out_of_range(std::string_view target, std::string_view area, std::string_view word,
                               std::string_view value) {
  log::error(target, store_code(area, "integer_out_of_range"), {{"value", std::string(value)}});
  return storage_failure_error(store_code(area, word));
}

MailError integer_out_of_range(std::string_view target, std::string_view area, std::string_view word,
                               std::int64_t value) {
  // The temporary string lives until the call ends, and the other overload copies it into the
  // event.
  return integer_out_of_range(target, area, word, std::to_string(value));
}

}  // namespace larkspine::mail::store::detail
