/*
 * Feeds HTML to the sanitiser and checks both halves of its result: the markup it writes and the
 * report of remote hosts, reference count and active content it gathers on the way. Markup rows
 * run through one parameterised test that also feeds the expected output back in, so a new row
 * needs an output that is already in its final form. Report rows run in a plain loop, because
 * there the order of hosts and the count matter more than the markup. The last tests call the
 * attribute filter and the reference recorder directly, for values and limits that are hard to
 * reach through a whole document.
 */
#include <gtest/gtest.h>

#include <string>

#include "larkspine/mail/mime/sanitize.hpp"

namespace larkspine::mail::mime {
namespace {

// A refusal is recorded as a failure here, then an empty result is returned, so callers can read
// the fields without checking and go on to their own comparisons. It cannot use ASSERT, which
// needs a function returning void.
SanitizedHtml sanitized(std::string_view html) {
  auto result = sanitize_html(html);
  EXPECT_TRUE(result.has_value());
  return result.value_or(SanitizedHtml{});
}

// The limit is inclusive: exactly MAX_HTML_BYTES passes and one byte more is refused. The input is
// plain letters, so nothing but its length can decide the outcome.
TEST(Sanitize, SizeLimitIsExact) {
  std::string html(MAX_HTML_BYTES, 'a');
  EXPECT_TRUE(sanitize_html(html).has_value());
  html.push_back('a');
  auto refused = sanitize_html(html);
  // Stops the test here, because error() may be read only when the result holds no value.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, MailErrorKind::MimeLimitExceeded);
  EXPECT_EQ(refused.error().diagnostic, "html body exceeds MAX_HTML_BYTES");
}

// Empty input is a success with an empty body and a default report, not an error.
TEST(Sanitize, EmptyInput) {
  const SanitizedHtml result = sanitized("");
  EXPECT_EQ(result.html, "");
  EXPECT_EQ(result.remote_content, RemoteContentReport{});
}

// Both members point at string literals, which live as long as the program, so the test framework
// can copy rows freely.
struct MarkupCase {
  const char* input;
  const char* output;
};

// GoogleTest finds this through the namespace of MarkupCase, so it has to stay beside the type.
// Going through std::string prints the quoted text alone; a bare char pointer would be printed
// with its address, which can differ from run to run.
void PrintTo(const MarkupCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.input)); }

// Holds no state; it is the name that ties the one test body to both lists of rows below.
class SanitizeMarkup : public ::testing::TestWithParam<MarkupCase> {};

// Each output is also its own fixpoint: sanitising it again changes nothing.
TEST_P(SanitizeMarkup, Output) {
  EXPECT_EQ(sanitized(GetParam().input).html, GetParam().output);
  // For an image this proves that the blocked marker written by the first pass is accepted by the
  // second. For text it proves that escapes stay put: the bytes C2 A0 come out as &nbsp;, which
  // reads back as the same character and is written as &nbsp; again.
  EXPECT_EQ(sanitized(GetParam().output).html, GetParam().output);
}

// The pre rows turn on a parser rule: one newline right after the start tag is dropped. Text that
// begins with a newline therefore needs an extra one in the output. In the row with <e>, the
// parser eats the first newline, <e> is unwrapped, and "\nx" becomes the first text, so it is
// written as "\n\nx". After <b></b> the newline is no longer first and gets no partner. The tbody
// in the table row is likewise put in by the parser.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeMarkup,
    ::testing::Values(
        // Images: every one blocked, its absolute source kept aside.
        MarkupCase{
            "<img src=\"https://cdn.example.com/a.png?x=1&amp;y=2\" alt=\"A\" width=\"10\" height=\"5\" class=\"c\">",
            "<img data-larkspine-blocked-src=\"https://cdn.example.com/a.png?x=1&amp;y=2\" alt=\"A\" width=\"10\" "
            "height=\"5\" data-larkspine-blocked=\"true\">"},
        MarkupCase{"<img src=\"cid:part1@x\">",
                   "<img data-larkspine-blocked-src=\"cid:part1@x\" data-larkspine-blocked=\"true\">"},
        MarkupCase{"<img src=\"logo.png\">", "<img data-larkspine-blocked=\"true\">"},
        MarkupCase{"<img src=\"data:image/png;base64,AAAA\">", "<img data-larkspine-blocked=\"true\">"},
        MarkupCase{"<img src=\"javascript:alert(1)\">", "<img data-larkspine-blocked=\"true\">"},
        // Links: only http, https, mailto, tel; rel always ours.
        MarkupCase{"<a href=\"https://example.com/\" rel=\"opener\" target=\"_blank\">x</a>",
                   "<a href=\"https://example.com/\" rel=\"noopener noreferrer nofollow\">x</a>"},
        MarkupCase{"<a href=\"mailto:a@b.example\">m</a><a href=\"tel:+100\">t</a>",
                   "<a href=\"mailto:a@b.example\" rel=\"noopener noreferrer nofollow\">m</a>"
                   "<a href=\"tel:+100\" rel=\"noopener noreferrer nofollow\">t</a>"},
        MarkupCase{"<a href=\"cid:x\">c</a><a href=\"#top\">f</a><a href=\"page.html\">r</a>",
                   "<a rel=\"noopener noreferrer nofollow\">c</a><a rel=\"noopener noreferrer nofollow\">f</a>"
                   "<a rel=\"noopener noreferrer nofollow\">r</a>"},
        MarkupCase{"<a href=\"javascript:alert(1)\">j</a><a href=\" JaVaScRiPt:alert(1)\">k</a>"
                   "<a href=\"vbscript:msgbox\">v</a><a href=\"data:text/html,x\">d</a>",
                   "<a rel=\"noopener noreferrer nofollow\">j</a><a rel=\"noopener noreferrer nofollow\">k</a>"
                   "<a rel=\"noopener noreferrer nofollow\">v</a><a rel=\"noopener noreferrer nofollow\">d</a>"},
        MarkupCase{"<a href=\"java&#x09;script:alert(1)\">t</a>", "<a rel=\"noopener noreferrer nofollow\">t</a>"},
        // Attributes: controls drop the attribute; events, style, class, id never survive.
        MarkupCase{"<p title=\"a&#9;b\">1</p><p title=\"a&#10;b\">2</p><p title=\"ab\">3</p>",
                   "<p>1</p><p>2</p><p title=\"ab\">3</p>"},
        MarkupCase{"<p onclick=\"x()\" style=\"color:red\" class=\"k\" id=\"i\" align=\"center\" lang=\"en\">p</p>",
                   "<p align=\"center\" lang=\"en\">p</p>"},
        MarkupCase{"<td width=\"1\">x</td><table border=\"1\" onmouseover=\"x\"><tr valign=\"top\"><td colspan=\"2\" "
                   "bgcolor=\"red\">c</td></tr></table>",
                   "x<table border=\"1\"><tbody><tr valign=\"top\"><td colspan=\"2\">c</td></tr></tbody></table>"},
        MarkupCase{"<font color=\"red\" face=\"Arial\" size=\"2\" style=\"x\">f</font>",
                   "<font color=\"red\" face=\"Arial\" size=\"2\">f</font>"},
        // Removed with content.
        MarkupCase{"a<script>alert(1)</script>b<style>p{}</style>c<iframe src=\"https://x\">i</iframe>d", "abcd"},
        MarkupCase{"a<svg><script>alert(1)</script><text>in svg</text></svg>b", "ab"},
        // An HTML paragraph ends the svg: it and what follows are shown.
        MarkupCase{"a<svg><script>alert(1)</script><p>after svg</p></svg>b", "a<p>after svg</p>b"},
        MarkupCase{"a<math><mi>x</mi></math>b<object data=\"x\">o</object>c<video>v</video><audio>u</audio>"
                   "<template>t</template><select><option>s</option></select><textarea>ta</textarea><noscript>n"
                   "</noscript>d",
                   "abcd"},
        MarkupCase{"<head><title>T</title><meta charset=\"x\"><link rel=\"stylesheet\" href=\"https://x/s.css\"></head>"
                   "<base href=\"https://x/\">body",
                   "body"},
        // Unwrapped: the element goes, its content stays.
        MarkupCase{"<form action=\"https://x\">f<button>b</button><input value=\"i\"><label>l</label></form>", "fbl"},
        MarkupCase{"<center><custom-tag>c</custom-tag><o:p>o</o:p></center>", "<center>co</center>"},
        // Comments go; text is escaped as written.
        MarkupCase{"a<!-- secret -->b", "ab"}, MarkupCase{"AT&amp;T &lt;x&gt; \xc2\xa0", "AT&amp;T &lt;x&gt; &nbsp;"},
        MarkupCase{"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
        // The first text inside <pre> may come from an element that is dropped.
        MarkupCase{"<pre>\n<e>\nx</e></pre>", "<pre>\n\nx</pre>"},
        MarkupCase{"<pre><b></b>\nx</pre>", "<pre><b></b>\nx</pre>"}));

// HTML that ends svg or math content (most block and phrase start tags, a font
// with a color, face or size, </p> and </br>) is shown as a browser shows it,
// while the foreign element goes with what it holds; HTML held where svg and
// math read it as HTML goes with them.
INSTANTIATE_TEST_SUITE_P(
    ForeignContentEnds, SanitizeMarkup,
    ::testing::Values(
        MarkupCase{"<p>Hello,</p><svg width=\"10\" height=\"10\"><circle r=\"4\"/><p>the invoice is attached.</p>",
                   "<p>Hello,</p><p>the invoice is attached.</p>"},
        MarkupCase{"<p>Hello,</p><math><mi>x</mi><div>the invoice</div><ul><li>item",
                   "<p>Hello,</p><div>the invoice</div>"
                   "<ul><li>item</li></ul>"},
        MarkupCase{"<SVG><G><B>bold</B> tail", "<b>bold</b> tail"},
        MarkupCase{"<svg><svg><g><table><tr><td>cell</td></tr></table>",
                   "<table><tbody><tr><td>cell</td></tr></tbody></table>"},
        MarkupCase{"<svg><g>in svg<font color=\"red\">red</font>", "<font color=\"red\">red</font>"},
        MarkupCase{"<svg><font>in svg</font></svg>after", "after"}, MarkupCase{"<svg>in svg</p>after", "<p></p>after"},
        MarkupCase{"<math>in math</br>after", "<br>after"},
        MarkupCase{"<svg><foreignObject><p>held by svg</p></foreignObject></svg>after", "after"},
        MarkupCase{"<math><annotation-xml encoding=\"text/html\"><p>held by math</p></annotation-xml></math>after",
                   "after"},
        MarkupCase{"<div><svg><desc><svg><g><p>held by the outer svg</p></svg></desc></svg>after</div>",
                   "<div>after</div>"}));

// The report describes what the message held, not what the output keeps: style, link and video are
// removed, yet their references count. Ordinary links add neither a host nor a count.
TEST(Sanitize, ReportsRemoteHostsAndActiveContent) {
  struct Row {
    const char* input;
    // Compared in order, so rows list hosts as they are first recorded, without repeats and in
    // normal form.
    std::vector<std::string> hosts;
    // Counts references, not hosts: two images from one host give one entry and a count of 2.
    std::uint64_t count;
    bool active;
  };
  const Row rows[] = {
      {"<img src=\"https://Img.Example.COM/a.png\"><img src=\"https://img.example.com/b.png\">",
       {"img.example.com"},
       2,
       false},
      {"<img src=\"cid:a@b\">", {}, 0, false},
      {"<img src=\"data:image/png;base64,AA\">", {}, 0, true},
      {"<p style=\"background:url(//track.example.net/p.gif)\">x</p>", {"track.example.net"}, 1, false},
      // CSS references come first, wherever they stand.
      {"<img src=\"http://b.example/\"><style>x{background:url('http://a.example/')}</style>",
       {"a.example", "b.example"},
       2,
       true},
      {"<img srcset=\"https://s1.example/a.png 1x, https://s2.example/b.png 2x,, \">",
       {"s1.example", "s2.example"},
       2,
       false},
      {"<video poster=\"https://v.example/p.jpg\"></video><body background=\"http://bg.example/\">",
       {"v.example", "bg.example"},
       2,
       true},
      {"<link href=\"https://css.example/s.css\"><a href=\"https://not-remote.example/\">x</a>",
       {"css.example"},
       1,
       true},
      {"<img src=\"http://[::1]:8080/x\"><img src=\"http://0x7f.1/\"><img src=\"https://b\u00fccher.example/\">",
       {"[::1]", "127.0.0.1", "xn--bcher-kva.example"},
       3,
       false},
      {"<p>behavior: none</p>", {}, 0, true},
      {"<div style=\"x:expression(alert(1))\">", {}, 0, true},
      {"<p onclick=\"x\">", {}, 0, true},
      {"<p on=\"x\">", {}, 0, false},
      {"<a href=\"java script:alert(1)\">", {}, 0, true},
      {"<a href=\"JAVA\nSCRIPT:alert(1)\">", {}, 0, true},
      {"<form><button>b</button></form>", {}, 0, true},
      {"<!-- <script> --></p>", {}, 0, false},
      {"<img src=\"relative.png\"><img src=\"https://\">", {}, 0, false},
      // A sender's own marker is kept like a source, so it is reported like one; beside a source it goes.
      {"<img data-larkspine-blocked-src=\"https://Tracker.example/p.gif\">", {"tracker.example"}, 1, false},
      {"<img src=\"https://a.example/\" data-larkspine-blocked-src=\"https://b.example/\">", {"a.example"}, 1, false},
      {"<p data-larkspine-blocked-src=\"https://p.example/\">", {}, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const SanitizedHtml result = sanitized(row.input);
    EXPECT_EQ(result.remote_content.remote_hosts, row.hosts);
    EXPECT_EQ(result.remote_content.remote_reference_count, row.count);
    EXPECT_EQ(result.remote_content.active_content, row.active);
  }
}

// The 65 distinct hosts h0 to h64 fill the list at h63, so h64 is only counted. The repeat of h0
// is counted too, which makes 66.
TEST(Sanitize, HostListStopsAt64WhileTheCountGoesOn) {
  std::string html;
  for (int i = 0; i < 65; ++i) html += "<img src=\"https://h" + std::to_string(i) + ".example/\">";
  html += "<img src=\"https://h0.example/again\">";
  const SanitizedHtml result = sanitized(html);
  // Must hold before front() and back() are called, since both are undefined on an empty vector.
  ASSERT_EQ(result.remote_content.remote_hosts.size(), MAX_REMOTE_HOSTS);
  EXPECT_EQ(result.remote_content.remote_hosts.front(), "h0.example");
  EXPECT_EQ(result.remote_content.remote_hosts.back(), "h63.example");
  EXPECT_EQ(result.remote_content.remote_reference_count, 66u);
}

// The count starts one below its maximum, as no real document could bring it there. The first call
// reaches UINT64_MAX and the second must stay there instead of wrapping to 0.
TEST(Sanitize, ReferenceCountSaturates) {
  RemoteContentReport report;
  report.remote_reference_count = UINT64_MAX - 1;
  record_remote_reference(report, "https://a.example/");
  record_remote_reference(report, "https://a.example/");
  EXPECT_EQ(report.remote_reference_count, UINT64_MAX);
  EXPECT_EQ(report.remote_hosts, std::vector<std::string>{"a.example"});
}

// The entries fail for different reasons, among them no content, no scheme, no host, a space in
// the host, a port above 65535 and a scheme that fetches nothing remote. One report is shared by
// all calls, so a single comparison afterwards covers them all.
TEST(Sanitize, RecordRemoteReferenceIgnoresWhatItCannotUse) {
  RemoteContentReport report;
  for (const char* reference :
       {"", "  \x01 ", "relative/path", "//", "https://exa mple.com/", "http://a:99999/", "mailto:x@y", "cid:z"}) {
    record_remote_reference(report, reference);
  }
  EXPECT_EQ(report, RemoteContentReport{});
  // Surrounding blanks are ignored, a reference without a scheme is accepted when it starts with
  // two slashes, and port and letter case are dropped from the host.
  record_remote_reference(report, " \t//Protocol.Relative.example:443/x ");
  // A script scheme sets the active flag but is no remote reference, so the count stays at 1.
  record_remote_reference(report, "vbscript:x");
  EXPECT_EQ(report.remote_hosts, std::vector<std::string>{"protocol.relative.example"});
  EXPECT_EQ(report.remote_reference_count, 1u);
  EXPECT_TRUE(report.active_content);
}

// Neither url( is ever closed, so the first reference takes in the text of the second. Both must
// still be found, which means the search has to go on inside text already taken.
TEST(Sanitize, CssUrlWithoutCloseTakesTheRestOfTheInput) {
  // Each unclosed reference runs to the end; findings match a reference-by-reference reading.
  const SanitizedHtml result =
      sanitized("<style>a{background:url( \"https://one.example/x\" </style> url(HTTPS://two.example/y");
  EXPECT_EQ(result.remote_content.remote_hosts, (std::vector<std::string>{"one.example", "two.example"}));
  EXPECT_EQ(result.remote_content.remote_reference_count, 2u);
}

// The same value can fare differently by element: a cid: address is dropped from a link, though an
// image keeps it as its blocked source.
TEST(Sanitize, FilterAttribute) {
  EXPECT_TRUE(std::holds_alternative<DropAttribute>(filter_attribute("p", "title", "a\x7f")));
  EXPECT_TRUE(std::holds_alternative<DropAttribute>(filter_attribute("a", "href", "cid:x")));
  EXPECT_TRUE(std::holds_alternative<DropAttribute>(filter_attribute("a", "href", "nope")));
  EXPECT_TRUE(std::holds_alternative<KeepAttribute>(filter_attribute("a", "href", "https://x.example/")));
  const auto replaced = filter_attribute("img", "src", "https://x.example/i.png");
  // std::get throws when the variant holds another alternative, so the kind is settled first.
  ASSERT_TRUE(std::holds_alternative<ReplaceAttribute>(replaced));
  // The prefixed value is only a step on the way: in finished markup the address stands in its own
  // data attribute, without the prefix.
  EXPECT_EQ(std::get<ReplaceAttribute>(replaced).value, "x-larkspine-blocked:https://x.example/i.png");
  EXPECT_TRUE(std::holds_alternative<KeepAttribute>(filter_attribute("p", "align", "left")));
}

// Rewriting must go by element and attribute, not by searching the finished markup for the prefix,
// or a message quoting it would be altered. Quotes stay as they are in text but become &quot;
// inside the title, where a bare one would end the value.
TEST(Sanitize, OnlyImageSourcesAreRewrittenNeverText) {
  const std::string text = "say src=\"x-larkspine-blocked:https://evil.example/\"";
  EXPECT_EQ(sanitized("<p>" + text + "</p>").html, "<p>" + text + "</p>");
  EXPECT_EQ(sanitized("<p title='" + text + "'>t</p>").html,
            "<p title=\"say src=&quot;x-larkspine-blocked:https://evil.example/&quot;\">t</p>");
  // A source already carrying the prefix is no allowed URL.
  EXPECT_EQ(sanitized("<img src=\"x-larkspine-blocked:https://evil.example/\">").html,
            "<img data-larkspine-blocked=\"true\">");
}

TEST(Sanitize, OurBlockedMarkersSurviveASecondPassButAreNoBackDoor) {
  // This output carries both marker attributes, so the second pass must keep the address and not
  // add either marker twice.
  const std::string first = sanitized("<img src=\"https://x.example/i.png\" alt=\"a\">").html;
  EXPECT_EQ(sanitized(first).html, first);
  // Written by a sender, the marker is held to the same URL rule as a source.
  EXPECT_EQ(sanitized("<img data-larkspine-blocked-src=\"javascript:alert(1)\">").html,
            "<img data-larkspine-blocked=\"true\">");
  // With both present the real source wins and the supplied marker is dropped, so the output never
  // holds two attributes of the same name.
  EXPECT_EQ(sanitized("<img src=\"https://a.example/\" data-larkspine-blocked-src=\"https://b.example/\">").html,
            "<img data-larkspine-blocked-src=\"https://a.example/\" data-larkspine-blocked=\"true\">");
}

}  // namespace
}  // namespace larkspine::mail::mime
