#include "text/unicode.hpp"

#include <algorithm>
#include <cstring>

#include <larkspine/mail/core/utf8.hpp>

namespace larkspine::mail::mime::text {

Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() - pos < len) return {kReplacement, 1};
  const auto b1 = static_cast<std::uint8_t>(s[pos + 1]);
  if (b1 < lo || b1 > hi) return {kReplacement, 1};
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t k = 2; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::size_t ifind(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= haystack.size() ? from : std::string_view::npos;
  if (haystack.size() < needle.size() || from > haystack.size() - needle.size()) return std::string_view::npos;
  const char lower = needle[0];
  if (lower >= 'A' && lower <= 'Z') return std::string_view::npos;  // the needle is lower case
  const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 32) : lower;
  // Candidates for the first byte in either case come from memchr over growing
  // windows, so the work stays proportional to the distance covered.
  const char* base = haystack.data();
  const char* end = base + (haystack.size() - needle.size()) + 1;
  auto next_candidate = [&](const char* p) {
    std::size_t window = 64;
    while (p < end) {
      const char* stop = p + std::min(window, static_cast<std::size_t>(end - p));
      const void* low_hit = std::memchr(p, lower, static_cast<std::size_t>(stop - p));
      const char* hit = low_hit != nullptr ? static_cast<const char*>(low_hit) : stop;
      if (upper != lower) {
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
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim_white_space_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_at(s, i);
    if (!is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_white_space_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const Decoded d = decode_at(s, start);
    if (start + d.len != end || !is_white_space(d.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) { return trim_white_space_end(trim_white_space_start(s)); }

bool contains_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (is_white_space(d.cp)) return true;
    i += d.len;
  }
  return false;
}

bool is_blank(std::string_view s) { return trim_white_space_start(s).empty(); }

std::string make_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (d.cp == kReplacement && d.len == 1) {
      append_utf8(out, kReplacement);
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

}  // namespace larkspine::mail::mime::text
