// Hostile shapes: each must give a sane result (time is the benchmark's business).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "larkspine/mail/mime/sanitize.hpp"
#include "sanitize/bound.hpp"
#include "sanitize/parts.hpp"

namespace larkspine::mail::mime {
namespace {

std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

TEST(SanitizeHostile, DeepNestingIsCutAtTheParserDepth) {
  const std::string html = repeat("<div>", 80'000) + "deep" + repeat("</div>", 80'000);
  auto result = sanitize_html(html);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(count(result->html, "<div>"), sanitize::kMaxParserDepth);
  EXPECT_EQ(count(result->html, "</div>"), sanitize::kMaxParserDepth);
  EXPECT_NE(result->html.find("deep"), std::string::npos);
}

TEST(SanitizeHostile, UnclosedFormattingKeepsAllText) {
  auto result = sanitize_html(repeat("<b>x", 400'000));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(count(result->html, "x"), 400'000u);
  EXPECT_LE(count(result->html, "<b>"), sanitize::kMaxParserDepth);
}

TEST(SanitizeHostile, ManyUnclosedCssUrls) {
  auto result = sanitize_html(repeat("url(", MAX_HTML_BYTES / 4));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->remote_content, RemoteContentReport{});
  // Every reference runs to the end, so each one is a suffix of the next longer one.
  auto hosts = sanitize_html(repeat("url(//a", 100'000));
  ASSERT_TRUE(hosts.has_value());
  EXPECT_EQ(hosts->remote_content.remote_reference_count, 100'000u);
  EXPECT_EQ(hosts->remote_content.remote_hosts, (std::vector<std::string>{"aurl(", "a"}));
}

// The url() pass read one reference at a time, the slow way, for comparison.
RemoteContentReport css_references_one_by_one(std::string_view html) {
  RemoteContentReport report;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i + 4 <= html.size(); ++i) {
    if (!(lower(html[i]) == 'u' && lower(html[i + 1]) == 'r' && lower(html[i + 2]) == 'l' && html[i + 3] == '(')) {
      continue;
    }
    std::size_t end = html.find(')', i + 4);
    if (end == std::string_view::npos) end = html.size();
    std::string_view ref = html.substr(i + 4, end - i - 4);
    while (!ref.empty() && (ref.front() == ' ' || ref.front() == '\n')) ref.remove_prefix(1);
    while (!ref.empty() && (ref.back() == ' ' || ref.back() == '\n')) ref.remove_suffix(1);
    while (!ref.empty() && (ref.front() == '"' || ref.front() == '\'')) ref.remove_prefix(1);
    while (!ref.empty() && (ref.back() == '"' || ref.back() == '\'')) ref.remove_suffix(1);
    record_remote_reference(report, ref);
  }
  return report;
}

TEST(SanitizeHostile, LinearUrlPassFindsWhatTheSlowReadingFinds) {
  const std::string inputs[] = {
      repeat("url(http:@", 2000) + "host.example/x",
      repeat("url(http:a@b", 500) + repeat("url(HTTPS://h.example:8", 300) + "0/",
      repeat("url(//x.example url(javascript:x url(http:[::1] url(http:@", 400),
      repeat("url(\"https://q.example/\" ) url( 'http://p.example", 300),
      repeat("url(http://u:p@", 300) + "end.example" + repeat("url(%41.example", 100),
      repeat("url(//a", 1000) + ")" + repeat("url(http:%", 100) + repeat("url(data:", 10),
  };
  for (const std::string& css : inputs) {
    const std::string html = "<style>" + css;
    RemoteContentReport expected = css_references_one_by_one(html);
    auto result = sanitize_html(html);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->remote_content.remote_hosts, expected.remote_hosts);
    EXPECT_EQ(result->remote_content.remote_reference_count, expected.remote_reference_count);
  }
}

TEST(SanitizeHostile, StrayEndTagsAreBoundedToo) {
  auto result = sanitize_html(repeat("</p>", 1'000'000));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(count(result->html, "<p></p>"), sanitize::kMaxParserElements);
}

TEST(SanitizeHostile, RawTextIsNotCountedButForeignContentIs) {
  // Inside svg a style element is no raw text: the divs after it still count.
  auto svg = sanitize_html("<svg><style>" + repeat("<div>", 80'000));
  ASSERT_TRUE(svg.has_value());
  auto iframe = sanitize_html("<iframe>" + repeat("<div>", 80'000) + "</iframe>after");
  ASSERT_TRUE(iframe.has_value());
  EXPECT_EQ(iframe->html, "after");
}

TEST(SanitizeHostile, ReopenedFormattingIsBounded) {
  // Formatting elements closed by a block end are reopened at every text run.
  std::string opening;
  for (int i = 0; i < 200; ++i) opening += "<b a=" + std::to_string(i) + ">";
  const std::string html = "<div>" + opening + repeat("</div><div>x", 20'000);
  const auto bounded = sanitize::bound_for_parser(html);
  ASSERT_TRUE(bounded.changed.has_value());
  EXPECT_EQ(count(*bounded.changed, "<b "), sanitize::kMaxActiveFormatting);
  // Every reopened copy counts as an element; past a budget no more are made,
  // and every text run stays.
  auto result = sanitize_html(html);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(count(result->html, "x"), 20'000u);
  EXPECT_LT(count(result->html, "<b "), sanitize::kMaxParserElements);
  // Sloppy mail repeats the same unclosed font: that never fills the list.
  const std::string sloppy = repeat("<p><font color=\"red\">text</p>", 500);
  EXPECT_FALSE(sanitize::bound_for_parser(sloppy).changed.has_value());
}

struct Sanitised {
  std::string html;
  std::uint64_t parser_memory = 0;  // what the parser took on the way
};

Sanitised sanitised_with_memory(std::string_view html) {
  const std::uint64_t before = sanitize::parser_memory_on_this_thread();
  auto result = sanitize_html(html);
  EXPECT_TRUE(result.has_value());
  return {result ? std::move(result->html) : std::string(), sanitize::parser_memory_on_this_thread() - before};
}

// A formatting element left open across closed paragraphs is reopened by the
// parser in every later one, each copy with all its attributes. Next to the
// same letter with the element closed at once, the copies cost at most their
// budget in the parser's memory and in the output, and every paragraph stays.
TEST(SanitizeHostile, FormattingLeftOpenAcrossParagraphsStaysWithinItsBudget) {
  std::string many_attributes = "<i";
  for (int i = 0; i < 1000; ++i) many_attributes += " a" + std::to_string(i);
  many_attributes += ">";
  std::string sixty_open, sixty_close;
  for (int i = 0; i < 60; ++i) {
    sixty_open += "<b id=" + std::to_string(i) + ">";
    sixty_close += "</b>";
  }
  struct Row {
    const char* shape;
    std::string open;   // left open after the first paragraph
    std::string close;  // closes it
    int paragraphs;
  };
  const Row rows[] = {
      {"a link with a long address", "<a href=\"https://t.example/c?u=" + std::string(20'000, 'q') + "\">", "</a>",
       2'000},
      {"a font with a long face", "<font color=\"#000000\" face=\"" + std::string(20'000, 'f') + "\" size=\"2\">",
       "</font>", 2'000},
      {"a title of quotes, each written as &quot;", "<b title='" + std::string(5'000, '"') + "'>", "</b>", 2'000},
      {"a thousand attributes, none of them written", many_attributes, "</i>", 1'000},
      {"sixty elements in a 10,000-paragraph letter", sixty_open, sixty_close, 10'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shape);
    std::string paragraphs;
    for (int i = 0; i < row.paragraphs; ++i) paragraphs += "<p>para " + std::to_string(i) + "</p>";
    const std::string left_open = "<p>" + row.open + "start</p>" + paragraphs;
    const Sanitised open = sanitised_with_memory(left_open);
    const Sanitised closed = sanitised_with_memory("<p>" + row.open + "start" + row.close + "</p>" + paragraphs);
    const sanitize::CopyCost budget = sanitize::copy_budget(left_open.size());
    EXPECT_LE(open.html.size(), closed.html.size() + budget.output);
    EXPECT_LE(open.parser_memory, closed.parser_memory + budget.parser);
    EXPECT_EQ(count(open.html, "para "), static_cast<std::size_t>(row.paragraphs));
    EXPECT_NE(open.html.find("para " + std::to_string(row.paragraphs - 1) + "<"), std::string::npos);
    EXPECT_EQ(sanitised_with_memory(open.html).html, open.html);
  }
}

// The same budget wherever the parser reopens formatting elements, and only
// there: not after elements it opens without reopening them, nor at NULs,
// which it drops; at an xmp, a stray </br> (read as <br>)
// and text in a table, whose parts close what it reopened; inside the HTML
// that svg and math hold, and after a select, inside which it ignores most tags.
TEST(SanitizeHostile, ReopenedCopiesAreCountedWhereverTheParserMakesThem) {
  struct Row {
    std::string_view before;    // written before the first paragraph
    std::string_view after;     // written once after it
    std::string_view repeated;  // then this, 2,000 times
    bool shown;                 // whether the repeated paragraphs are shown
  };
  const Row rows[] = {
      {"", "<textarea></textarea>", "<p>para</p>", true},
      {"", "<script></script>", "<p>para</p>", true},
      {"", "<iframe></iframe>", "<p>para</p>", true},
      {"", "<template></template>", "<p>para</p>", true},
      {"", "", "<div><xmp></xmp></div>", false},
      {"", "", "<div></br></div>", false},
      {"<svg><foreignObject>", "", "<p>para</p>", false},
      {"<math><mi>", "", "<p>para</p>", false},
      {"<math><annotation-xml encoding=\"text/html\">", "", "<p>para</p>", false},
      {"<div>", "<select><table><input></div>", "<p>para</p>", true},
      {"<div>", "<select><style><input></div>", "<p>para</p>", true},
      {"<table><tr><td><div>", "<select><tr><td></div>", "<p>para</p>", true},
      {"", std::string_view("\0", 1), "<p>para</p>", true},
      {"", "<table>", " x<tr></tr>", false},
      {"", "<table>", "x<tbody></tbody>", false},
      {"", "<table><tr>", "x<td></td>", false},
      {"", "<table>", "x<caption></caption>", false},
      {"", "<table>", "x<col>", false},
  };
  const std::string link = "<a href=\"https://t.example/c?u=" + std::string(20'000, 'q') + "\">";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.before) + std::string(row.after) + std::string(row.repeated));
    const std::string rest = std::string(row.after) + repeat(row.repeated, 2'000);
    const std::string left_open = std::string(row.before) + "<p>" + link + "start</p>" + rest;
    const Sanitised open = sanitised_with_memory(left_open);
    const Sanitised closed = sanitised_with_memory(std::string(row.before) + "<p>" + link + "start</a></p>" + rest);
    const sanitize::CopyCost budget = sanitize::copy_budget(left_open.size());
    EXPECT_LE(open.html.size(), closed.html.size() + budget.output);
    EXPECT_LE(open.parser_memory, closed.parser_memory + budget.parser);
    if (row.shown) {
      EXPECT_EQ(count(open.html, "para"), 2'000u);
    }
  }
}

// A copy past the budget is forgotten by an end tag, which the parser reads
// before it reopens the copies that fit; where an element of that name that the
// parser no longer lists is current, that end tag closes it first.
TEST(SanitizeHostile, AForgottenCopyIsNotReopened) {
  const std::string quotes(20'000, '"');  // each written as &quot;: one copy is past the budget
  std::string written;
  for (std::size_t i = 0; i < quotes.size(); ++i) written += "&quot;";
  const std::string titled = "<b title='" + quotes + "'>";
  const std::string titled_out = "<b title=\"" + written + "\">";
  // Four b elements: the first is no longer listed once the fourth is.
  const std::string four = "<b>1<b>2<b>3<b>4</b></b></b>";
  struct Row {
    std::string input;
    std::string output;
  };
  const Row rows[] = {
      {"<p>" + titled + "y</p>w<p>z</p>", "<p>" + titled_out + "y</b></p>w<p>z</p>"},
      {four + "<p>" + titled + "y</p>w<p>z</p>", four + "<p>" + titled_out + "y</b></p></b>w<p>z</p>"},
      {four + "<p><i>" + titled + "y</p>w<p>z</p>", four + "<p><i>" + titled_out + "y</b></i></p></b><i>w<p>z</p></i>"},
      {"<p><i>" + titled + "y</p><table>w</table>", "<p><i>" + titled_out + "y</b></i></p><i>w</i><table></table>"},
  };
  for (const Row& row : rows) {
    auto result = sanitize_html(row.input);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->html == row.output) << "row " << (&row - rows);
  }
}

// The parser's memory limit is set low here: the bound keeps the shapes it
// knows far below the real one. Past it, a fragment is parsed again without its
// formatting elements, and keeps its text; past it even so, it is refused with
// the size limit's error.
TEST(SanitizeHostile, PastTheParserMemoryLimitFormattingIsLeftOut) {
  struct LimitReset {
    ~LimitReset() { sanitize::set_parser_memory_limit_ForTesting(std::nullopt); }
  } reset;
  std::string html = "<p><font color=\"red\"><a href=\"https://t.example/\">start</p>";
  std::string plain = "<p>start</p>";
  for (int i = 0; i < 2'000; ++i) {
    html += "<p><b>para " + std::to_string(i) + "</b></p>";
    plain += "<p>para " + std::to_string(i) + "</p>";
  }
  const Sanitised whole = sanitised_with_memory(html);
  EXPECT_EQ(count(whole.html, "<b>"), 2'000u);

  sanitize::set_parser_memory_limit_ForTesting(whole.parser_memory - 1);
  const Sanitised left_out = sanitised_with_memory(html);
  EXPECT_EQ(left_out.html, plain);

  sanitize::set_parser_memory_limit_ForTesting(4096);
  auto refused = sanitize_html(html);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, MailErrorKind::MimeLimitExceeded);
  EXPECT_EQ(refused.error().diagnostic, "html body exceeds MAX_HTML_BYTES");
  const sanitize::ShownPart parts[] = {{sanitize::ShownPart::Kind::Html, html}};
  EXPECT_FALSE(sanitize::sanitize_parts(parts).has_value());
}

// The deepest nesting of `tag` in `html`, our output.
std::size_t deepest(const std::string& html, std::string_view tag) {
  const std::string open = "<" + std::string(tag), close = "</" + std::string(tag) + ">";
  std::size_t depth = 0, most = 0;
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    if (html.compare(at, close.size(), close) == 0) {
      depth -= std::min<std::size_t>(depth, 1);
    } else if (html.compare(at, open.size(), open) == 0 &&
               (html[at + open.size()] == '>' || html[at + open.size()] == ' ')) {
      most = std::max(most, ++depth);
    }
  }
  return most;
}

// A formatting element closed (by its end tag, or a new link) around a block
// that was opened inside it: the parser keeps the block open and moves it out
// of the element into a copy of it. Done again and again, each block nests in
// the one before; the nesting stays within the parser depth, every text run
// stays, and the copies (also of the formatting elements on the way) cost at
// most their budget, next to the same letter with the element closed at once.
TEST(SanitizeHostile, FormattingClosedAroundBlocksStaysWithinItsBounds) {
  std::string sixty_open, sixty_close;
  for (int i = 0; i < 60; ++i) {
    sixty_open += "<b id=" + std::to_string(i) + ">";
    sixty_close += "</b>";
  }
  const std::string title = "<i title='" + std::string(100'000, 't') + "'>";
  struct Row {
    const char* shape;
    std::string left_open;
    std::string closed;
    std::size_t runs;  // text runs, each an "x"
  };
  const Row rows[] = {
      {"a link opened before a block, again and again", repeat("<a href=x>x<div>x", 20'000),
       repeat("<a href=x>x</a><div>x</div>", 20'000), 40'000},
      {"bold ended after a block", repeat("<b>x<div>x</b>x", 20'000), repeat("<b>x</b><div>x</div>x", 20'000), 60'000},
      {"nobr opened again after a block", repeat("<nobr>x<div>x", 20'000), repeat("<nobr>x</nobr><div>x</div>", 20'000),
       40'000},
      {"a long title copied at each of sixty end tags", sixty_open + title + "<div>x" + sixty_close + "x",
       sixty_open + title + "<div>x</div></i>" + sixty_close + "x", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shape);
    const Sanitised open = sanitised_with_memory(row.left_open);
    const Sanitised closed = sanitised_with_memory(row.closed);
    const sanitize::CopyCost budget = sanitize::copy_budget(row.left_open.size());
    EXPECT_LE(deepest(open.html, "div"), sanitize::kMaxParserDepth);
    EXPECT_LE(open.html.size(), closed.html.size() + budget.output);
    EXPECT_LE(open.parser_memory, closed.parser_memory + budget.parser);
    EXPECT_EQ(count(open.html, "x"), row.runs);
  }
}

// The parser compares each attribute of a tag with all before it. A tag with
// more attributes than the bound reaches it with only those our output may
// write of it or the parser reads, the first of each name; an end tag with
// none. What is shown is what the whole tag gives.
TEST(SanitizeHostile, ATagsAttributesAreBoundedBeforeTheParser) {
  std::string junk;
  for (int i = 0; i < 1'000; ++i) junk += " data-x" + std::to_string(i) + "=\"v\"";
  struct Row {
    std::string input;
    std::string output;
  };
  const Row rows[] = {
      {"<p" + junk + " ALIGN=center title='a>b' onclick=x()>x</p>", "<p align=\"center\" title=\"a&gt;b\">x</p>"},
      {"<a" + junk + " href=\"https://a.example/\" href=\"https://b.example/\">link</a>",
       "<a href=\"https://a.example/\" rel=\"noopener noreferrer nofollow\">link</a>"},
      {"<img" + junk + " src=\"https://i.example/p.png\" alt=\"A\"/>after",
       "<img data-larkspine-blocked-src=\"https://i.example/p.png\" alt=\"A\" data-larkspine-blocked=\"true\">after"},
      {"<p>a</p" + junk + ">b<br" + junk + "/>c", "<p>a</p>b<br>c"},
      {"<svg><g" + junk + "/><p>after</p>", "<p>after</p>"},
      {"<svg><font" + junk + ">in svg</font></svg><svg><font" + junk + " size=2>shown</font>",
       "<font size=\"2\">shown</font>"},
      {"<p>a<b" + junk, "<p>a</p>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    const auto bounded = sanitize::bound_for_parser(row.input);
    ASSERT_TRUE(bounded.changed.has_value());
    EXPECT_EQ(bounded.changed->find("data-x"), std::string::npos);
    auto result = sanitize_html(row.input);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->html, row.output);
  }
  // At the bound a tag goes as it is.
  std::string at_bound = "<p";
  for (std::size_t i = 0; i < sanitize::kMaxTagAttributes; ++i) at_bound += " a" + std::to_string(i);
  EXPECT_FALSE(sanitize::bound_for_parser(at_bound + ">x</p>").changed.has_value());
}

TEST(SanitizeHostile, OrdinaryMarkupGoesThroughUnchanged) {
  const std::string ordinary = repeat("<p>para<p>more<ul><li>a<li>b</ul><table><tr><td>c<td>d</table>", 2000);
  EXPECT_FALSE(sanitize::bound_for_parser(ordinary).changed.has_value());
}

}  // namespace
}  // namespace larkspine::mail::mime
