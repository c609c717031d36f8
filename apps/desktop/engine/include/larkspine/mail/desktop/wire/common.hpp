#pragma once

// Small helpers shared by the JSON views.

#include <larkspine/mail/core/json.hpp>

#include <string>
#include <string_view>

namespace larkspine::mail::desktop {

// Compact JSON text; "null" when the value holds invalid UTF-8.
[[nodiscard]] std::string json_text(const json::Json& value);
// A JSON string literal of `text`.
[[nodiscard]] std::string text_to_json(const std::string& text);
// Compact JSON text; invalid UTF-8 (only possible in our own records) is replaced.
[[nodiscard]] std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace larkspine::mail::desktop
