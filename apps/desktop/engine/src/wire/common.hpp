#pragma once

// Small helpers shared by the JSON views.

#include <larkspine/mail/core/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspine::mail::desktop {

// Compact JSON text; "null" when the value holds invalid UTF-8.
[[nodiscard]] std::string json_text(const json::Json& value);
// A JSON string literal of `text`.
[[nodiscard]] std::string text_to_json(const std::string& text);
// The answers of a command whose success carries nothing, a count or a yes/no.
[[nodiscard]] std::string null_json();
[[nodiscard]] std::string count_to_json(const std::uint32_t& count);
[[nodiscard]] std::string boolean_to_json(const bool& value);
// Compact JSON text; invalid UTF-8 (only possible in our own records) is replaced.
[[nodiscard]] std::string dump_compact(const nlohmann::ordered_json& value);
// Appends the JSON string literal of `text` exactly as dump_compact writes it,
// without first copying the text into a JSON value (a long body is escaped
// straight into the answer).
void append_json_string(std::string& out, std::string_view text);

}  // namespace larkspine::mail::desktop
