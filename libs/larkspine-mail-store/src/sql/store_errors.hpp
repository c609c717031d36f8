// Error building shared by the store areas: a diagnostic is "store.<area>.<word>",
// the underlying error only ever goes into the log event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "larkspine/mail/core/error.hpp"
#include "sql/statement.hpp"

namespace larkspine::mail::store::detail {

inline constexpr std::string_view kTargetDb = "larkspine_mail_store::db";
inline constexpr std::string_view kTargetSql = "larkspine_mail_store::sql";
inline constexpr std::string_view kTargetAccounts = "larkspine_mail_store::accounts";
inline constexpr std::string_view kTargetMailboxes = "larkspine_mail_store::mailboxes";
inline constexpr std::string_view kTargetMessages = "larkspine_mail_store::messages";
inline constexpr std::string_view kTargetSearch = "larkspine_mail_store::search";
inline constexpr std::string_view kTargetOutbox = "larkspine_mail_store::outbox";
inline constexpr std::string_view kTargetChangeQueue = "larkspine_mail_store::change_queue";

[[nodiscard]] std::string store_code(std::string_view area, std::string_view word);

// StorageFailure with the diagnostic "store.<area>.<word>", no log event.
[[nodiscard]] MailError store_failure(std::string_view area, std::string_view word);

// The same, after an error-level event named by the code with field `error`.
[[nodiscard]] MailError logged_store_failure(std::string_view target, std::string_view area, std::string_view word,
                                             std::string_view underlying);
[[nodiscard]] inline MailError logged_store_failure(std::string_view target, std::string_view area,
                                                    std::string_view word, const SqlError& underlying) {
  return logged_store_failure(target, area, word, underlying.text);
}

// JSON writer/reader failures log under the sql target with the area as `repo`.
[[nodiscard]] MailError json_encode_failed(std::string_view area, std::string_view underlying);
[[nodiscard]] MailError json_decode_failed(std::string_view area, std::string_view underlying);

// A stored integer out of range: event "store.<area>.integer_out_of_range"
// with field `value`, diagnostic "store.<area>.<word>".
[[nodiscard]] MailError integer_out_of_range(std::string_view target, std::string_view area, std::string_view word,
                                             std::string_view value);
[[nodiscard]] MailError integer_out_of_range(std::string_view target, std::string_view area, std::string_view word,
                                             std::int64_t value);

}  // namespace larkspine::mail::store::detail
