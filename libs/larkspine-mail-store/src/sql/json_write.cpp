#include "sql/json_write.hpp"

#include "larkspine/mail/core/text.hpp"

namespace larkspine::mail::store::detail {

void JsonWriter::string(std::string_view text) {
  if (!is_valid_utf8(text)) {
    failed_ = true;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\r':
        out_ += "\\r";
        break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0x0f];
        } else {
          out_ += ch;
        }
    }
  }
  out_ += '"';
}

void JsonWriter::optional_string(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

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
