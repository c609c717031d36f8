// Case-insensitive search used by the HTML and message pre-scans.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/unicode.hpp"

namespace {

using larkspine::mail::ascii_lower;
using larkspine::mail::mime::text::ifind;

// Reference version that ifind is compared with. Only the haystack byte is lower-cased, so the
// needle must already be in lower case. Adding on the left of the bound avoids an unsigned
// underflow when the needle is longer than the haystack.
std::size_t slow_ifind(std::string_view haystack, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(haystack[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

TEST(TextSearch, IfindMatchesAPlainScan) {
  EXPECT_EQ(ifind("xxURL(a", "url("), 2u);
  // Starting at 1 leaves three bytes, too few for the needle, so the match at 0 must not be
  // reported.
  EXPECT_EQ(ifind("uRl(", "url(", 1), std::string_view::npos);
  EXPECT_EQ(ifind("a@IMPORT", "@import"), 1u);
  EXPECT_EQ(ifind("ab", "abc"), std::string_view::npos);
  const std::string_view needles[] = {"url(", "@import", "-moz-binding", "behavior:", "base64", "u"};
  const char alphabet[] = {'u', 'U', 'r', 'R', 'l', 'L', '(', '@', 'i', 'I', '-', 'm', 'b', ':', 'x', '\0'};
  // The fixed seed repeats the same cases on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string haystack;
    const std::size_t length = rng() % 40;
    for (std::size_t i = 0; i < length; ++i) haystack.push_back(alphabet[rng() % sizeof alphabet]);
    const std::string_view needle = needles[rng() % std::size(needles)];
    // Ranges from 0 to length + 1, so starts at the end and one past it are covered.
    const std::size_t from = rng() % (length + 2);
    ASSERT_EQ(ifind(haystack, needle, from), slow_ifind(haystack, needle, from)) << haystack << " / " << needle;
  }
}

}  // namespace
