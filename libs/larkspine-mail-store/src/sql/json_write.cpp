/*
 * Appends JSON pieces to one buffer; a string that is not valid UTF-8 sets failed_, which stays
 * set and makes finish() return an error instead of the text.
 */
#include "sql/json_write.hpp"

#include "larkspine/mail/core/json.hpp"

namespace larkspine::mail::store::detail {

void JsonWriter::string(std::string_view text) {
  if (!json::append_string(out_, text)) failed_ = true;
}

void JsonWriter::optional_string(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

// The name is copied without escaping, so it must not contain quotes, backslashes or control
// characters.
void JsonWriter::key(std::string_view name, bool first) {
  if (!first) out_ += ',';
  out_ += '"';
  out_ += name;
  out_ += "\":";
}

void JsonWriter::string_list(const std::vector<std::string>& items) {
  out_ += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out_ += ',';
    string(items[i]);
  }
  out_ += ']';
}

std::expected<std::string, std::string> JsonWriter::finish() && {
  if (failed_) return std::unexpected(std::string("invalid UTF-8 in string value"));
  return std::move(out_);
}

}  // namespace larkspine::mail::store::detail
