#include "sql/json_write.hpp"

#include "larkspine/mail/core/text.hpp"

namespace larkspine::mail::store::detail {

void JsonWriter::string(std::string_view text) {
  if (!is_valid_utf8(text)) {
    failed_ = true;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_.reserve(out_.size() + text.size() + 2);
  out_ += '"';
  // Runs of characters that need no escape are copied whole: message bodies
  // are mostly such runs.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text.data() + run, i - run);
    run = i + 1;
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
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0x0f];
    }
  }
  out_.append(text.data() + run, text.size() - run);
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
