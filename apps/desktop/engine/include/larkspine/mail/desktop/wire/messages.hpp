#pragma once

// The JSON views of the message commands.

#include <larkspine/mail/openpgp/message.hpp>

#include <nlohmann/json.hpp>

namespace larkspine::mail::desktop {

// Adds the key `encryption` with the eight keys of the security view, in order.
void security_view_to_json(nlohmann::ordered_json& object, const openpgp::SecurityView& view);

}  // namespace larkspine::mail::desktop
