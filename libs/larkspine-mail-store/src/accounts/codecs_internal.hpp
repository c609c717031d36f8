// MailboxAddress JSON pieces shared with the messages area (address lists).
#pragma once

#include <expected>

#include "larkspine/mail/core/address.hpp"
#include "larkspine/mail/core/json.hpp"
#include "sql/json_write.hpp"

namespace larkspine::mail::store::detail {

[[nodiscard]] std::expected<MailboxAddress, json::Error> read_mailbox_address(const json::Json& value);
void write_mailbox_address(JsonWriter& out, const MailboxAddress& address);

}  // namespace larkspine::mail::store::detail
