/*
 * Searches mail text without regard to ASCII case and tests it for white space. The search finds
 * candidates by the needle's first byte, confirms the remaining bytes one by one, and returns a
 * byte offset or npos. The white space scan walks UTF-8 characters instead of bytes. No state is
 * kept between calls.
 */
#include "text/unicode.hpp"

#include <algorithm>
#include <cstring>

namespace larkspine::mail::mime::text {

std::size_t ifind(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= haystack.size() ? from : std::string_view::npos;
  // The size test must come first: the subtraction is unsigned and would wrap for a needle longer
  // than the haystack.
  if (haystack.size() < needle.size() || from > haystack.size() - needle.size()) return std::string_view::npos;
  const char lower = needle[0];
  if (lower >= 'A' && lower <= 'Z') return std::string_view::npos;  // the needle is lower case
  const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 32) : lower;
  // Candidates for the first byte in either case come from memchr over growing
  // windows, so the work stays proportional to the distance covered.
  const char* base = haystack.data();
  // One past the last offset where the whole needle fits: 10 bytes and a needle of 3 allow starts
  // 0 to 7, so candidate[k] below stays in range.
  const char* end = base + (haystack.size() - needle.size()) + 1;
  auto next_candidate = [&](const char* p) {
    std::size_t window = 64;
    while (p < end) {
      const char* stop = p + std::min(window, static_cast<std::size_t>(end - p));
      const void* low_hit = std::memchr(p, lower, static_cast<std::size_t>(stop - p));
      const char* hit = low_hit != nullptr ? static_cast<const char*>(low_hit) : stop;
      if (upper != lower) {
        // Only the bytes before the lower-case hit are searched, so the earlier of the two cases
        // wins.
        if (const void* up_hit = std::memchr(p, upper, static_cast<std::size_t>(hit - p))) {
          hit = static_cast<const char*>(up_hit);
        }
      }
      if (hit != stop) return hit;
      p = stop;
      window = std::min(window * 2, std::size_t{1} << 16);
    }
    return end;
  };
  for (const char* candidate = next_candidate(base + from); candidate != end;
       candidate = next_candidate(candidate + 1)) {
    std::size_t k = 1;
    while (k < needle.size() && ascii_lower(candidate[k]) == needle[k]) ++k;
    if (k == needle.size()) return static_cast<std::size_t>(candidate - base);
  }
  return std::string_view::npos;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool contains_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char d = decode_utf8_char(s, i);
    if (is_white_space(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

bool is_blank(std::string_view s) { return trim_white_space_start(s).empty(); }

}  // namespace larkspine::mail::mime::text
