#include "wire/common.hpp"


namespace larkspine::mail::desktop {

std::string json_text(const json::Json& value) {
  auto text = json::write_compact(value);
  return text ? *text : std::string("null");
}

std::string text_to_json(const std::string& text) { return json_text(json::Json(text)); }

// nlohmann's dump() escapes like RFC 8259 but throws on invalid UTF-8.
std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  // Text that is not UTF-8 (rare: bodies are decoded to UTF-8) is left to
  // dump_compact, so its replacement characters stay exactly as it writes them.
  if (!json::append_string(out, text)) out += dump_compact(nlohmann::ordered_json(std::string(text)));
}

std::string null_json() { return "null"; }
std::string count_to_json(const std::uint32_t& count) { return std::to_string(count); }
std::string boolean_to_json(const bool& value) { return value ? "true" : "false"; }

}  // namespace larkspine::mail::desktop
