// The stored JSON form of a MailError (the last error of outbox and change-queue rows).
#pragma once

#include <string>
#include <string_view>

#include "larkspine/mail/core/error.hpp"

namespace larkspine::mail::store {

// Compact object with the seven fields in order; `area` names the store area
// ("outbox" or "change_queue") in the failure's diagnostic.
[[nodiscard]] Result<std::string> encode_mail_error_json(std::string_view area, const MailError& error);

// Object (any member order, unknown members skipped) or seven-element array.
// The stored correlation id and texts are kept as they are.
[[nodiscard]] Result<MailError> decode_mail_error_json(std::string_view area, std::string_view json_text);

}  // namespace larkspine::mail::store
