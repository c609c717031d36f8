#include "sql/json_write.hpp"

#include <cstdint>
#include <cstring>

#include "larkspine/mail/core/text.hpp"

namespace larkspine::mail::store::detail {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of the word is below 0x20, '"' or '\\': the bytes a JSON
// string escapes (bytes from 0x80 up are never flagged by these tests).
bool needs_escape(std::uint64_t word) {
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t has_quote = (quote - kOnes) & ~quote & kHighs;
  const std::uint64_t has_backslash = (backslash - kOnes) & ~backslash & kHighs;
  return (below_space | has_quote | has_backslash) != 0;
}

}  // namespace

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
    // Eight bytes at a time while none of them needs an escape.
    while (text.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (needs_escape(word)) break;
      i += sizeof word;
    }
    if (i == text.size()) break;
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
