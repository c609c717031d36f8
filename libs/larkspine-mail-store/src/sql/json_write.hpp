// Compact JSON writing for the store's own value forms: keys in declared order,
// RFC 8259 escapes with lower-case hex, non-ASCII written as UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::store::detail {

// Every encoder starts from a buffer with room for this many bytes.
inline constexpr std::size_t kJsonInitialCapacity = 128;

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(kJsonInitialCapacity); }

  void raw(std::string_view text) { out_ += text; }
  void raw(char c) { out_ += c; }
  // A JSON string; invalid UTF-8 marks the writer failed.
  void string(std::string_view text);
  void optional_string(const std::optional<std::string>& text);
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void null() { out_ += "null"; }
  void uint(std::uint64_t value) { out_ += std::to_string(value); }
  void integer(std::int64_t value) { out_ += std::to_string(value); }
  // `"name":` preceded by a comma unless it is the first key of the object.
  void key(std::string_view name, bool first = false);
  void string_list(const std::vector<std::string>& items);

  [[nodiscard]] bool failed() const { return failed_; }
  // The text, or the writer's error when a string was not UTF-8.
  [[nodiscard]] std::expected<std::string, std::string> finish() &&;

 private:
  std::string out_;
  bool failed_ = false;
};

}  // namespace larkspine::mail::store::detail
