/*
 * Renders HTML fragments with html_to_text and compares the plain text exactly, blank lines
 * included. A table covers entities, skipped elements, block breaks and unfinished markup, and a
 * separate test covers the cap on the output size.
 */
#include <gtest/gtest.h>

#include <string>

#include "larkspine/mail/mime/html_text.hpp"

namespace larkspine::mail::mime {
namespace {

struct Case {
  const char* html;
  const char* text;
};

// Lets GoogleTest show the HTML of a failing row as a quoted string.
void PrintTo(const Case& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.html)); }

class HtmlToTextTable : public ::testing::TestWithParam<Case> {};

TEST_P(HtmlToTextTable, Renders) { EXPECT_EQ(html_to_text(GetParam().html), GetParam().text); }

// Nested svg elements are counted, so the inner end tag does not resume the text. In "a < b" the
// "<" starts markup that is not closed, and the rest is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToTextTable,
    ::testing::Values(
        Case{"", ""}, Case{"<div><br></div><!-- x -->  \n ", ""}, Case{"<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
        Case{"Hello<br>World", "Hello\nWorld"}, Case{"&amp;|&AMP;|&#38;|&#x26;", "&|&|&|&"},
        Case{"&copy; &#xD800; &#38 &abcdefghijk;", "&copy; &#xD800; &#38 &abcdefghijk;"}, Case{"&nbsp;&nbsp;x", "x"},
        Case{"&lt;b&gt; &quot;q&quot; &apos;a&apos; &mdash;&ndash;&hellip;", "<b> \"q\" 'a' \u2014\u2013\u2026"},
        Case{"a<style>b</style>c<script>d</script>e<title>f</title>g", "aceg"},
        Case{"a<head>x</head><svg>y</svg><math>z</math><select>s</select><textarea>t</textarea>"
             "<template>u</template><noscript>v</noscript>b",
             "ab"},
        Case{"<div>a<div>b</div>c</div>", "a\nb\nc"}, Case{"x<svg><svg>in</svg>still skipped</svg>y", "xy"},
        Case{"<a title=\"a>b\">link</a>", "link"}, Case{"text<!-- never closed", "text"},
        Case{"<p></p><p></p><p>a</p><div></div><div></div><p>b</p><br><br>", "a\n\nb"},
        Case{"  lots   of\t\tspace \u00a0 here ", "lots of space here"}, Case{"a < b", "a"}, Case{"x<", "x"}));

// 1000 bytes more than the cap go in, and the result must stop exactly at the cap.
TEST(HtmlToText, StopsGrowingAtItsCap) {
  const std::string input(MAX_HTML_TEXT_WORKING_BYTES + 1000, 'a');
  const std::string text = html_to_text(input);
  EXPECT_EQ(text.size(), MAX_HTML_TEXT_WORKING_BYTES);
}

}  // namespace
}  // namespace larkspine::mail::mime
