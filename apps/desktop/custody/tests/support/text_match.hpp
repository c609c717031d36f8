// Small text shape checks for the tests (std::regex trips g++ 12's
// maybe-uninitialized warning in sanitizer builds).
#pragma once

#include <string_view>

namespace larkspine::mail::desktop::testing {

inline bool only_chars(std::string_view text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string_view::npos;
}

inline bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && only_chars(text, "0123456789abcdef");
}

// "/assets/index-" + 8 lower-case hex digits + "." + extension.
inline bool is_hashed_asset(std::string_view path, std::string_view extension) {
  constexpr std::string_view prefix = "/assets/index-";
  if (!path.starts_with(prefix) || path.size() != prefix.size() + 8 + 1 + extension.size()) return false;
  return is_lower_hex(path.substr(prefix.size(), 8), 8) && path.substr(prefix.size() + 8, 1) == "." &&
         path.substr(prefix.size() + 9) == extension;
}

// 'sha256-' + 43 Base64 characters + "='" (53 characters).
inline bool is_sha256_source(std::string_view text) {
  return text.size() == 53 && text.starts_with("'sha256-") && text.ends_with("='") &&
         only_chars(text.substr(8, 43), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

}  // namespace larkspine::mail::desktop::testing
