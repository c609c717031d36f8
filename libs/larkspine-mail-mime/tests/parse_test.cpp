/*
 * Feeds messages to parse_message and checks the ParsedMessage that comes back, field by field.
 * The input is either a stored .eml file or a string built in the test, for limits and odd headers
 * that are easier to generate. Each test goes through parsed(), which turns a refused message into
 * a test failure; only the empty input calls parse_message directly, because there the refusal is
 * what is checked. Address and attachment lists are reduced to the few fields worth comparing, in
 * message order. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "larkspine/mail/mime/parse.hpp"

namespace larkspine::mail::mime {
namespace {

// Opened as binary so that line ends and 8-bit bytes reach the parser as stored. A file that
// cannot be opened gives an empty string, which parse_message refuses with "no header block", so a
// missing fixture shows up as that diagnostic.
std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(LARKSPINE_TEST_DATA_DIR) / "eml" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void. After a
// failed parse the caller goes on with a default ParsedMessage, so later failures in the same test
// may be mere consequences of the first.
ParsedMessage parsed(const std::string& raw) {
  auto result = parse_message(raw);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().diagnostic.value_or(""));
  return result.value_or(ParsedMessage{});
}

std::vector<std::string> displays(const std::vector<MailboxAddress>& list) {
  std::vector<std::string> out;
  for (const MailboxAddress& a : list) out.push_back(a.canonical_display);
  return out;
}

struct Listed {
  std::string part_id, mime_type, name;
  bool inline_;
  bool operator==(const Listed&) const = default;
};

// Keeps the order of message.attachments, so comparing two lists also checks their order. Size,
// content id and the suspicious flag are left out and need their own checks.
std::vector<Listed> listed(const ParsedMessage& message) {
  std::vector<Listed> out;
  for (const ParsedAttachment& a : message.attachments)
    out.push_back({a.part_id, a.mime_type, a.filename.name, a.inline_});
  return out;
}

TEST(ParseMessage, SinglePartHeadersAndBody) {
  const ParsedMessage m = parsed(fixture("plain.eml"));
  EXPECT_EQ(m.subject, "Grüße from AT&T");
  EXPECT_EQ(displays(m.from), std::vector<std::string>{"Ann Example <ann@example.org>"});
  ASSERT_TRUE(m.sender.has_value());
  EXPECT_EQ(m.sender->canonical_display, "desk@example.org");
  EXPECT_EQ(displays(m.to), (std::vector<std::string>{"bob@example.com", "carol@example.com", "dave@example.com"}));
  EXPECT_TRUE(m.cc.empty());
  EXPECT_EQ(m.group_names, (std::vector<std::string>{"Friends", "Empty Group"}));
  EXPECT_EQ(displays(m.reply_to), std::vector<std::string>{"reply@example.org"});
  EXPECT_EQ(m.message_id, "id-1@example.org");
  EXPECT_EQ(m.in_reply_to, "parent@example.org");
  EXPECT_EQ(m.references, (std::vector<std::string>{"root@example.org", "parent@example.org"}));
  ASSERT_TRUE(m.date.has_value());
  // The last field is the offset from UTC in seconds: -18000 is five hours behind. 13:05:09 local
  // time is therefore 18:05:09 UTC, which gives the Unix time expected below.
  EXPECT_EQ(*m.date, (MessageDate{2024, 2, 29, 13, 5, 9, -18000}));
  EXPECT_EQ(m.date->to_unix_seconds(), 1709229909);
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_EQ(m.text, "AT&T <tag> ?a=1&not=2\nsecond line\n");
  // Shown as HTML, the text reads exactly as written.
  EXPECT_EQ(m.sanitized_html, "AT&amp;T &lt;tag&gt; ?a=1&amp;not=2<br>second line<br>");
  EXPECT_EQ(m.remote_content, RemoteContentReport{});
  EXPECT_EQ(m.raw_size, fixture("plain.eml").size());
  // The message itself counts as a part and as the first level, so a single-part mail has one of
  // each, not zero.
  EXPECT_EQ(m.part_count, 1u);
  EXPECT_EQ(m.max_depth, 1u);
}

TEST(ParseMessage, AttachmentsComeInMessageOrder) {
  const ParsedMessage m = parsed(fixture("mixed-order.eml"));
  EXPECT_EQ(listed(m),
            (std::vector<Listed>{{"2", "application/pdf", "report.pdf", false}, {"3", "image/png", "pic.png", true}}));
  EXPECT_EQ(m.attachments[1].content_id, "img1@example.org");
  EXPECT_EQ(m.attachments[1].size_bytes, 8u);
  EXPECT_EQ(m.attachments[0].size_bytes, 9u);
  EXPECT_EQ(m.text, "Body text.");
  // The count takes in the multipart container as well as its children: sections 1, 2 and 3 plus
  // the root make four parts on two levels.
  EXPECT_EQ(m.part_count, 4u);
  EXPECT_EQ(m.max_depth, 2u);
}

TEST(ParseMessage, ForwardedMessagesAreWalked) {
  const ParsedMessage m = parsed(fixture("forwarded.eml"));
  // Each encapsulated message comes before its own attachments.
  EXPECT_EQ(listed(m), (std::vector<Listed>{{"2", "message/rfc822", "attachment", false},
                                            {"2.2", "application/zip", "files.zip", false},
                                            {"3", "message/rfc822", "attachment", false},
                                            {"3.1", "application/pdf", "one.pdf", false}}));
  EXPECT_GT(m.attachments[0].size_bytes, 200u);
  EXPECT_EQ(m.text, "See below.");
  // Depth is not the length of a part id: the longest id above has two numbers, while the depth is
  // 4.
  EXPECT_EQ(m.max_depth, 4u);
}

TEST(ParseMessage, HtmlOnlyTextComesFromTheRawHtml) {
  const ParsedMessage m = parsed(fixture("html-only.eml"));
  EXPECT_EQ(m.text, "Hello World & all\nLine\ntwo \u00a9");
  ASSERT_TRUE(m.sanitized_html.has_value());
  EXPECT_EQ(m.sanitized_html->find("<script"), std::string::npos);
  EXPECT_NE(m.sanitized_html->find("data-larkspine-blocked-src=\"https://track.example.net/p.gif\""),
            std::string::npos);
  EXPECT_EQ(m.remote_content.remote_hosts, std::vector<std::string>{"track.example.net"});
  // The report still tells of active content although no script tag is left in the sanitised HTML.
  EXPECT_TRUE(m.remote_content.active_content);
}

TEST(ParseMessage, AlternativeKeepsBothBodies) {
  const ParsedMessage m = parsed(fixture("alternative.eml"));
  // The text is the plain alternative as written, not text derived from the HTML body.
  EXPECT_EQ(m.text, "Plain version.");
  EXPECT_EQ(m.sanitized_html,
            "<p>HTML <img data-larkspine-blocked-src=\"cid:logo@x\" data-larkspine-blocked=\"true\"> version</p>");
  EXPECT_TRUE(m.remote_content.active_content);
  EXPECT_EQ(listed(m), (std::vector<Listed>{{"2.2", "image/png", "attachment", true}}));
}

TEST(ParseMessage, CharsetsAndEncodedWords) {
  const ParsedMessage m = parsed(fixture("charsets.eml"));
  EXPECT_EQ(m.subject, "Käse und Börek");
  EXPECT_EQ(displays(m.from), std::vector<std::string>{"Jörg <jorg@example.org>"});
  EXPECT_EQ(m.text, "Käse für alle");
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[1].filename.name, "quote.txt");
  EXPECT_EQ(m.attachments[1].size_bytes, 8u);
  // RFC 2231 name with a right-to-left override, removed and reported.
  EXPECT_EQ(m.attachments[0].filename.name, "übersicht .txt");
  EXPECT_TRUE(m.attachments[0].filename.suspicious);
}

TEST(ParseMessage, TextPartsAreListedOnlyAsAttachments) {
  const ParsedMessage m = parsed(fixture("text-parts.eml"));
  // Body text gets no entry but still takes a section number, which is why the list starts at 3.
  // Parts without a usable name are listed as "attachment".
  EXPECT_EQ(listed(m), (std::vector<Listed>{{"3", "text/csv", "data.csv", false},
                                            {"4", "text/plain", "named.txt", false},
                                            {"5", "image/gif", "attachment", true},
                                            {"6", "application/octet-stream", "attachment", false}}));
  EXPECT_EQ(m.attachments[2].content_id, "gif@x");
  // Both inline text parts are body text.
  EXPECT_EQ(m.text, "Main body.\n\nSecond inline text, not an attachment.");
}

TEST(ParseMessage, BrokenStructureStillParses) {
  const ParsedMessage broken = parsed(fixture("broken-boundary.eml"));
  EXPECT_EQ(broken.text, "Only part, no closing delimiter.");
  EXPECT_EQ(listed(broken), (std::vector<Listed>{{"2", "application/pdf", "cut.pdf", false}}));

  const ParsedMessage headers_only = parsed(fixture("no-body.eml"));
  EXPECT_EQ(headers_only.subject, "headers only");
  EXPECT_TRUE(headers_only.attachments.empty());
  // Accepts both an absent text and an empty one for a message without a body.
  EXPECT_EQ(headers_only.text.value_or(""), "");

  // Damage inside a message is tolerated, but input with no header block at all is an error and
  // gives no message.
  auto nothing = parse_message(std::string_view(""));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().code, MailErrorKind::MessageParseFailed);
  EXPECT_EQ(nothing.error().diagnostic, "no header block");
}

TEST(ParseMessage, ContentIdAndMediaTypeEdges) {
  // Long enough for the id to be dropped rather than shortened. The part itself stays in the list.
  const std::string id999(999, 'i');
  const std::string raw =
      "From: a@b.example\nContent-Type: multipart/mixed; boundary=x\n\n"
      "--x\nContent-Type: APPLICATION/Octet-Stream\nContent-ID: <<two@x>>\n\nA\n"
      "--x\nContent-Type: image/png\nContent-ID: <" +
      id999 +
      ">\n\nB\n"
      "--x\nContent-Type: application/x y\n\nC\n--x--\n";
  const ParsedMessage m = parsed(raw);
  ASSERT_EQ(m.attachments.size(), 3u);
  EXPECT_EQ(m.attachments[2].mime_type, "application/octet-stream");  // the blank one falls back
  EXPECT_FALSE(m.attachments[1].content_id.has_value());
  // None of these parts has a Content-Disposition. The first one counts as inline through its
  // content id, and this one, whose id was dropped, does not.
  EXPECT_FALSE(m.attachments[1].inline_);
  EXPECT_EQ(m.attachments[0].mime_type, "application/octet-stream");
  // Both pairs of angle brackets are removed, not just the outer one.
  EXPECT_EQ(m.attachments[0].content_id, "two@x");
  EXPECT_TRUE(m.attachments[0].inline_);
}

TEST(ParseMessage, AddressAndReferenceCaps) {
  std::string from = "From: ";
  for (int i = 0; i < 600; ++i) from += (i ? ", " : "") + std::string("<u") + std::to_string(i) + "@example.org>";
  std::string references = "References:";
  for (int i = 0; i < 520; ++i) references += " <r" + std::to_string(i) + (i < 512 ? "@x>" : "@late>");
  const ParsedMessage m = parsed(from + "\n" + references + "\nTo: Nobody:;\n\nbody\n");
  // Only the first 512 of the 600 addresses are kept, u0 to u511.
  ASSERT_EQ(m.from.size(), 512u);
  EXPECT_EQ(m.from.back().canonical_display, "u511@example.org");
  // Two limits act in turn. Reading stops after 512 ids, so none of the "@late" ones, r512 to
  // r519, gets in. Of those 512, the first is kept along with the last 127, r385 to r511, which
  // makes 128.
  ASSERT_EQ(m.references.size(), 128u);
  EXPECT_EQ(m.references.front(), "r0@x");
  EXPECT_EQ(m.references[1], "r385@x");
  EXPECT_EQ(m.references.back(), "r511@x");
  EXPECT_TRUE(m.to.empty());
  // A group without members adds no address, yet its name is reported.
  EXPECT_EQ(m.group_names, std::vector<std::string>{"Nobody"});
}

TEST(ParseMessage, DatesOutsideTheCalendarAreDropped) {
  struct Row {
    const char* date;
    bool present;
  };
  // Weekday and seconds may be missing. 2000 is a leap year and 2023 is not; an offset of 27 hours
  // is refused while 25:59 passes, and hour 24 is refused. In each refused row the message still
  // parses and only the date is absent.
  const Row rows[] = {{"Wed, 1 Mar 2023 10:00:00 +0000", true}, {"Wed, 29 Feb 2023 10:00:00 +0000", false},
                      {"29 Feb 2000 10:00 +0100", true},        {"1 Jan 2024 10:00:00 +2700", false},
                      {"1 Jan 2024 10:00:00 -2559", true},      {"1 Jan 2024 24:00:00 +0000", false},
                      {"31 Apr 2024 10:00:00 +0000", false},    {"not a date", false}};
  for (const Row& row : rows) {
    const ParsedMessage m = parsed(std::string("From: a@b.example\nDate: ") + row.date + "\n\nx\n");
    EXPECT_EQ(m.date.has_value(), row.present) << row.date;
  }
}

// The index counts from 0 and section numbers from 1, so index 1 under "2" gives "2.2". An empty
// parent adds no leading dot.
TEST(MimePartPath, JoinsSectionNumbers) {
  EXPECT_EQ(mime_part_path("", 0), "1");
  EXPECT_EQ(mime_part_path("2", 1), "2.2");
  EXPECT_EQ(mime_part_path("1.3", 9), "1.3.10");
}

}  // namespace
}  // namespace larkspine::mail::mime
