// Plain-text bodies written without the HTML parser must match what the parser
// path gives for the same markup, byte for byte and in the report.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "larkspine/mail/mime/sanitize.hpp"
#include "sanitize/plain_text.hpp"

namespace {

using namespace larkspine::mail::mime;

// Compares the direct writer with the long way round, in which the text is made into an HTML
// document and then sanitised. The ASSERT leaves only this helper, so a caller's loop still goes
// on to its next text.
void expect_same_as_parser(const std::string& text) {
  // Cut to 80 bytes because some texts are as long as the size limit allows. PrintToString escapes
  // control bytes, which keeps the trace readable.
  SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
  const SanitizedHtml direct = sanitize::sanitize_plain_text(text);
  auto parsed = sanitize_html(sanitize::plain_text_html(text));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(direct.html, parsed->html);
  EXPECT_EQ(direct.remote_content, parsed->remote_content);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

TEST(PlainTextHtml, EscapesEveryMarkupCharacter) {
  // A CRLF is one line break, not two. The & must be escaped even before "not=2", since HTML reads
  // "&not" as a character without needing a semicolon.
  EXPECT_EQ(sanitize::plain_text_html("AT&T <b>\r\n?a=1&not=2"),
            "<html><body>AT&amp;T &lt;b&gt;<br/>?a=1&amp;not=2</body></html>");
  const SanitizedHtml shown = sanitize::sanitize_plain_text("AT&T <b>\r\n?a=1&not=2\n");
  EXPECT_EQ(shown.html, "AT&amp;T &lt;b&gt;<br>?a=1&amp;not=2<br>");
}

TEST(PlainTextHtml, TextThatReadsLikeABlockedSourceStaysText) {
  const std::string text = "say src=\"x-larkspine-blocked:https://evil.example/\"";
  // The quotes and the marker are ordinary characters outside a tag, so the output must equal the
  // input byte for byte.
  EXPECT_EQ(sanitize::sanitize_plain_text(text).html, text);
}

TEST(PlainTextHtml, MatchesTheParserPath) {
  // The url( case matters for the report, since sanitize_html also counts references found in bare
  // text. The NUL case passes its length, 12, because a plain literal would end at the NUL. In the
  // last case the 26 bytes taken off are the wrapper "<html><body></body></html>", so the document
  // is exactly MAX_HTML_BYTES long.
  const std::vector<std::string> cases = {
      "",
      "\n\n\n",
      " \t leading and trailing blanks \t ",
      "AT&T <tag> ?a=1&not=2 &amp; &lt;br/&gt; <br/> </body> <script>alert(1)</script>",
      "crlf\r\nlone cr\rend\r",
      "no-break\xc2\xa0space and \xef\xbb\xbf BOM and U+2028 \xe2\x80\xa8",
      std::string("controls \x01\x08\x0b\x0c\x1f\x7f and C1 \xc2\x85 \xc2\x9f"),
      "noncharacters \xef\xb7\x90 \xef\xbf\xbe \xf4\x8f\xbf\xbf",
      "css url(http://A.example/x) url(//b.example/y behavior: @import expression(",
      "img src=\"x-larkspine-blocked:https://c.example/\" and  src=\"x-larkspine-blocked:",
      "<img src=https://d.example/p.png onerror=alert(1)> javascript:x",
      std::string("nul \0 inside", 12),
      "invalid \xff\xfe utf-8 \xc3",
      repeat("line\n", 199'000),
      repeat("x", MAX_HTML_BYTES - 26),
  };
  for (const std::string& text : cases) expect_same_as_parser(text);
}

// Past the parser's size and bound the text is still written whole: every line
// break kept, and no refusal.
TEST(PlainTextHtml, BeyondTheHtmlBoundsTextIsWrittenWhole) {
  EXPECT_EQ(sanitize::sanitize_plain_text(repeat("line\n", 250'000)).html, repeat("line<br>", 250'000));
  // One byte more than the largest text that fits: with its 26-byte wrapper the document is
  // MAX_HTML_BYTES + 1 long, so sanitize_html refuses it while the direct writer does not.
  const std::string big = repeat("x", MAX_HTML_BYTES - 25);
  EXPECT_FALSE(sanitize_html(sanitize::plain_text_html(big)).has_value());
  EXPECT_EQ(sanitize::sanitize_plain_text(big).html, big);
  // Characters the parser would change, written as references.
  EXPECT_EQ(sanitize::sanitize_plain_text(repeat("&", MAX_HTML_BYTES / 4) + std::string("\0\x01", 2)).html,
            repeat("&amp;", MAX_HTML_BYTES / 4) + "&#x0;&#x1;");
}

TEST(PlainTextHtml, RandomTextsMatchTheParserPath) {
  // Chosen so that neighbours join into something new: "\r" and "\n" into one break, "url(" and
  // the address into a remote reference, "src=\"" and the marker into what looks like a blocked
  // source.
  const std::vector<std::string> pieces = {"a",
                                           " ",
                                           "\n",
                                           "\r",
                                           "\t",
                                           "&",
                                           "<",
                                           ">",
                                           "\"",
                                           "'",
                                           "=",
                                           "/",
                                           "\xc2\xa0",
                                           "\x0c",
                                           "\x01",
                                           "\xc2\x85",
                                           "\xef\xbf\xbe",
                                           "\xe2\x80\xae",
                                           "url(",
                                           "http://h.example",
                                           "<br/>",
                                           "&amp;",
                                           "src=\"",
                                           "x-larkspine-blocked:"};
  // A fixed seed, with plain remainders in place of a library distribution, gives the same texts
  // with every standard library, so a failing round can be repeated.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // From 0 to 63 pieces; 0 tests the empty text.
    const std::size_t length = rng() % 64;
    for (std::size_t i = 0; i < length; ++i) text += pieces[rng() % pieces.size()];
    expect_same_as_parser(text);
  }
}

}  // namespace
