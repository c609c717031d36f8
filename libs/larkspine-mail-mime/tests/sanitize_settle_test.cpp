// The sanitiser settles its output by parsing it again only where a parse can
// change it: whatever the nesting, the output is its own fixpoint.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "larkspine/mail/mime/sanitize.hpp"

namespace larkspine::mail::mime {
namespace {

std::string sanitized(std::string_view html) {
  auto result = sanitize_html(html);
  EXPECT_TRUE(result.has_value());
  return result ? result->html : std::string();
}

TEST(SanitizeSettle, FormsAroundListsTablesAndParagraphs) {
  struct Row {
    const char* input;
    const char* output;
  };
  const Row rows[] = {
      {"<form><p>a</p></form>b", "<p>a</p>b"},
      {"<ul><li>a<form><li>b</form></ul>", "<ul><li>a</li><li>b</li></ul>"},
      {"<dl><dt>a<form><dd>b</form></dl>", "<dl><dt>a</dt><dd>b</dd></dl>"},
      {"<p>a<form>b</form>c", "<p>a</p>bc"},
      {"<span><form>x</span>y</form>", "<span>xy</span>"},
      {"<b><form>x</b>y</form>", "<b></b><b>x</b>y"},
      {"<table><form><tr><td>a</td></tr></form></table>", "<table><tbody><tr><td>a</td></tr></tbody></table>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const std::string out = sanitized(row.input);
    EXPECT_EQ(out, row.output);
    EXPECT_EQ(sanitized(out), out);
  }
}

// Random nestings of the elements that close, nest or move one another.
TEST(SanitizeSettle, RandomNestingsAreTheirOwnFixpoint) {
  static constexpr std::array<const char*, 40> kPieces = {
      "<form>",     "</form>", "<li>",    "<ul>",     "</ul>",     "<ol>",
      "<dd>",       "<dt>",    "<dl>",    "<p>",      "</p>",      "<div>",
      "</div>",     "<b>",     "</b>",    "<i>",      "</i>",      "<a href=\"https://x.example/\">",
      "</a>",       "<table>", "<tr>",    "<td>",     "</td>",     "</table>",
      "<h1>",       "<h2>",    "</h1>",   "<button>", "</button>", "<marquee>",
      "</marquee>", "<span>",  "</span>", "<pre>",    "<details>", "<center>",
      "x",          " y ",     "\n",      "<hr>"};
  std::mt19937 rng(5);
  for (int i = 0; i < 4000; ++i) {
    std::string html;
    const int count = 4 + static_cast<int>(rng() % 14);
    for (int k = 0; k < count; ++k) html += kPieces[rng() % kPieces.size()];
    const std::string out = sanitized(html);
    ASSERT_EQ(sanitized(out), out) << html;
  }
}

}  // namespace
}  // namespace larkspine::mail::mime
