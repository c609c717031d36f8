// The stored JSON form of a MailboxAddress, shared by the accounts and messages areas.
#pragma once

#include <string>
#include <string_view>

#include "larkspine/mail/core/address.hpp"
#include "larkspine/mail/core/error.hpp"

namespace larkspine::mail::store {

// Compact {"display_name":..,"local_part":..,"domain":..,"canonical_display":..};
// `area` names the calling store area in failure diagnostics.
[[nodiscard]] Result<std::string> encode_mailbox_address_json(std::string_view area, const MailboxAddress& address);
// Object (display_name may be missing) or a four-element array; texts taken as stored.
[[nodiscard]] Result<MailboxAddress> decode_mailbox_address_json(std::string_view area, std::string_view json_text);

}  // namespace larkspine::mail::store
