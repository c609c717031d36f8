// The sanitiser settles its output by parsing it again only where a parse can
// change it: whatever the nesting, the output is its own fixpoint.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "larkspine/mail/mime/sanitize.hpp"
#include "sanitize/parts.hpp"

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

// Bytes handed to the parser while sanitising `html`.
std::uint64_t parsed_bytes(std::string_view html, std::string& out) {
  const std::uint64_t before = sanitize::parsed_bytes_on_this_thread();
  out = sanitized(html);
  return sanitize::parsed_bytes_on_this_thread() - before;
}

// A clean message is parsed once; a misnested piece after clean ones is settled
// by parsing again only from that piece on, with the output it always had.
TEST(SanitizeSettle, OnlyTheMisnestedPieceIsParsedAgain) {
  std::string clean;
  while (clean.size() < 20'000) clean += "<div><b>kept</b> &amp; <i>text</i>\xc2\xa0<p>more</p></div>\n";
  std::string clean_out;
  EXPECT_EQ(parsed_bytes(clean, clean_out), clean.size());

  struct Row {
    const char* input;
    const char* output;
  };
  const Row rows[] = {
      {"<ul><li>a<form><li>b</form></ul>", "<ul><li>a</li><li>b</li></ul>"},
      {"<p>a<button><div>b</div></button>c</p>", "<p>a</p><div>b</div>c<p></p>"},
      {"<h1>a<button><h2>b</h2></button></h1>", "<h1>a</h1><h2>b</h2>"},
      {"<p>a<button><div>b</div></button>c</p><p>after</p>", "<p>a</p><div>b</div>c<p></p><p>after</p>"},
      {"tail <dl><dt>a<form><dd>b</form></dl>", "tail <dl><dt>a</dt><dd>b</dd></dl>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(sanitized(row.input), row.output);
    const std::string html = clean + row.input;
    std::string out;
    const std::uint64_t parsed = parsed_bytes(html, out);
    EXPECT_EQ(out, clean_out + row.output);
    EXPECT_EQ(sanitized(out), out);
    // The first pass, then at most a few rounds over the misnested tail.
    EXPECT_GT(parsed, html.size());
    EXPECT_LT(parsed, html.size() + 1'000);
  }

  // Misnested first: all that follows is parsed again, as it must be.
  const std::string first = std::string("<p>a<button><div>b</div></button>c</p>") + clean;
  std::string out;
  EXPECT_GE(parsed_bytes(first, out), first.size() + clean_out.size());
  EXPECT_EQ(out, "<p>a</p><div>b</div>c<p></p>" + clean_out);
}

// An anchor opened inside an anchor through many blocks is undone a few levels
// per parse; the output still reads back as itself.
TEST(SanitizeSettle, AnAnchorInsideAnAnchorThroughManyBlocksSettles) {
  for (const int depth : {6, 30, 60, 120}) {
    std::string html = "<a>x";
    for (int i = 0; i < depth; ++i) html += "<div>";
    html += "<table><a>y";
    const std::string once = sanitized(html);
    EXPECT_EQ(sanitized(once), once) << depth;
    EXPECT_NE(once.find("y"), std::string::npos) << depth;
  }
}

}  // namespace
}  // namespace larkspine::mail::mime
