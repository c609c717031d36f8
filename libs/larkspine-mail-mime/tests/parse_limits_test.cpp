// Every limit of message parsing at its edge, with generated messages where size
// is the point.
#include <gtest/gtest.h>

#include <string>

#include "larkspine/mail/mime/parse.hpp"

namespace larkspine::mail::mime {
namespace {

std::optional<std::string> refusal(const std::string& raw) {
  auto result = parse_message(raw);
  if (result) return std::nullopt;
  EXPECT_EQ(result.error().code, MailErrorKind::MimeLimitExceeded);
  return result.error().diagnostic;
}

// A binary body: a text body this large would pass through the HTML limit.
std::string with_body_size(std::size_t total) {
  std::string raw = "From: a@b.example\r\nContent-Type: application/octet-stream\r\n\r\n";
  raw.resize(total, 'x');
  return raw;
}

TEST(ParseLimits, MessageSizeIsExact) {
  EXPECT_EQ(refusal(with_body_size(kMaxMessageBytes)), std::nullopt);
  EXPECT_EQ(refusal(with_body_size(kMaxMessageBytes + 1)), "raw message exceeds MAX_MESSAGE_BYTES");
}

TEST(ParseLimits, HeaderLineLength) {
  const std::string ok = "X-Long: " + std::string(MAX_HEADER_LINE_BYTES - 8, 'v');
  EXPECT_EQ(refusal("From: a@b.example\r\n" + ok + "\r\n\r\nbody\r\n"), std::nullopt);
  EXPECT_EQ(refusal("From: a@b.example\r\n" + ok + "v\r\n\r\nbody\r\n"), "header line exceeds MAX_HEADER_LINE_BYTES");
}

// Only lines of real header blocks are held to the line limit, wherever they
// stand; body lines are not, whatever they begin with.
TEST(ParseLimits, HeaderLineLengthInPartsAndBodies) {
  const std::string long_text(20000, 'b');
  const std::string refused = "header line exceeds MAX_HEADER_LINE_BYTES";
  const std::string multipart = "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
  struct Case {
    const char* what;
    std::string raw;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"plain body line", "From: a@b.example\r\n\r\n" + long_text + "\r\n", std::nullopt},
      {"indented body line", "From: a@b.example\r\n\r\n " + long_text + "\r\n", std::nullopt},
      {"field-like body line", "From: a@b.example\r\n\r\nName:" + long_text + "\r\n", std::nullopt},
      {"URL body line",
       "From: a@b.example\r\nContent-Transfer-Encoding: 8bit\r\n\r\nhttps://x.example/" + long_text + "\r\n",
       std::nullopt},
      {"indented HTML in a part",
       multipart + "Content-Type: text/html\r\nContent-Transfer-Encoding: 8bit\r\n\r\n<p>a</p>\r\n\t<div>" + long_text +
           "</div>\r\n--b--\r\n",
       std::nullopt},
      {"part header line", multipart + "X-Long: " + long_text + "\r\n\r\nbody\r\n--b--\r\n", refused},
      {"part header continuation", multipart + "Subject: s\r\n " + long_text + "\r\n\r\nbody\r\n--b--\r\n", refused},
      {"encapsulated message header",
       multipart + "Content-Type: message/rfc822\r\n\r\nSubject: " + long_text + "\r\n\r\nbody\r\n--b--\r\n", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(c.raw), c.refusal);
  }

  // A boundary written in RFC 2231 form splits the parts: their header lines
  // are held to the limit; so are those of a message/news message, which the
  // library reads as a message.
  EXPECT_EQ(
      refusal(multipart + "Content-Type: message/news\r\n\r\nSubject: " + long_text + "\r\n\r\nbody\r\n--b--\r\n"),
      refused);
  for (const std::string boundary :
       {"boundary*=b", "boundary*0=b", "boundary*=us-ascii''b", "name=\"boundary=x\"; boundary=b"}) {
    SCOPED_TRACE(boundary);
    EXPECT_EQ(refusal("From: a@b.example\r\nContent-Type: multipart/mixed; " + boundary +
                      "\r\n\r\n--b\r\nX-Long: " + long_text + "\r\n\r\nbody\r\n--b--\r\n"),
              refused);
  }

  // Beyond the multiparts the scan can follow, every field-like or indented
  // line counts as a header line again.
  std::string deep = "From: a@b.example\r\n";
  for (int i = 0; i < 40; ++i)
    deep +=
        "Content-Type: multipart/mixed; boundary=n" + std::to_string(i) + "\r\n\r\n--n" + std::to_string(i) + "\r\n";
  EXPECT_EQ(refusal(deep + "\r\n" + long_text + "\r\n"), "mime nesting exceeds MAX_MIME_DEPTH");
  EXPECT_EQ(refusal(deep + "\r\nName:" + long_text + "\r\n"), refused);
}

// The scan reads a boundary as the library does, whatever its form: body
// lines of the parts are body text however long, and the parts' own header
// lines are held to the limit.
TEST(ParseLimits, BoundariesInEveryFormAreFollowed) {
  const std::string long_text(20000, 'b');
  struct Row {
    const char* what;
    std::string content_type;
    std::string before;  // between the header and the first delimiter
    std::string boundary;
  };
  const Row rows[] = {
      {"a quoted boundary holding the word", "multipart/mixed; boundary=\"--boundary_0_4f2c9e\"", "",
       "--boundary_0_4f2c9e"},
      {"an unquoted one holding it", "multipart/alternative; boundary==_boundary_42", "", "=_boundary_42"},
      {"the word in another parameter", "multipart/mixed; name=\"boundary=x\"; boundary=b4", "", "b4"},
      {"named twice: the first counts", "multipart/mixed; boundary=b7; boundary=other", "", "b7"},
      {"RFC 2231, one section", "multipart/mixed; boundary*=us-ascii''b%2D1", "", "b-1"},
      {"RFC 2231, sections", "multipart/mixed; boundary*0*=us-ascii'en'b; boundary*1=\"-2\"", "", "b-2"},
      {"RFC 2231, sections in another order", "multipart/mixed; boundary*1=\"-3\"; boundary*0=b", "", "b-3"},
      {"an encoded word", "multipart/mixed; boundary==?us-ascii?Q?b6?=", "", "b6"},
      {"an empty boundary", "multipart/mixed; boundary=\"\"", "", ""},
      {"folded before its value", "multipart/mixed;\r\n boundary=\r\n b8", "", "b8"},
      {"a blank before the slash", "multipart /mixed; boundary=b5", "", "b5"},
      {"a message/news message", "message/news", "Subject: s\r\nContent-Type: multipart/mixed; boundary=n\r\n\r\n",
       "n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto message = [&](const std::string& second_part_field) {
      return "From: a@b.example\r\nContent-Type: " + row.content_type + "\r\n\r\n" + row.before + "--" + row.boundary +
             "\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: 8bit\r\n\r\n<p>a</p>\r\n\t<div>" + long_text +
             "</div>\r\nName:" + long_text + "\r\n--" + row.boundary + "\r\n" + second_part_field +
             "\r\n\r\nsecond\r\n--" + row.boundary + "--\r\n";
    };
    auto parsed = parse_message(message("Content-Type: text/plain"));
    EXPECT_TRUE(parsed.has_value()) << parsed.error().diagnostic.value_or("");
    if (parsed) {
      EXPECT_EQ(parsed->part_count, row.before.empty() ? 3u : 4u);  // a news message is one part more
    }
    EXPECT_EQ(refusal(message("X-Long: " + long_text)), "header line exceeds MAX_HEADER_LINE_BYTES");
  }
}

// A delimiter counts only where the library takes it as one: the boundary,
// for a close followed by "--", and then nothing but blanks. A look-alike
// leaves the inner multipart open, so its next part's header is held to the
// limit.
TEST(ParseLimits, LookAlikeDelimitersCloseNothing) {
  const std::string long_text(20000, 'h');
  const std::string looks[] = {"--i--x", "--i---", "--i-- x", "--i--\v", "--ox", "--o--x", "--o-- -"};
  for (const std::string& look : looks) {
    SCOPED_TRACE(look);
    const std::string raw =
        "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
        "--o\r\nContent-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n\r\none\r\n" +
        look + "\r\n\r\n--i\r\nX-Long: " + long_text + "\r\n\r\ntwo\r\n--i--\r\n--o--\r\n";
    EXPECT_EQ(refusal(raw), "header line exceeds MAX_HEADER_LINE_BYTES");
  }
}

TEST(ParseLimits, HeaderCountAndBytes) {
  std::string headers;
  for (std::size_t i = 0; i < MAX_HEADER_COUNT; ++i) headers += "X-F" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(refusal(headers + "\r\nbody"), std::nullopt);
  EXPECT_EQ(refusal(headers + "X-One-More: v\r\n\r\nbody"), "header count exceeds MAX_HEADER_COUNT");
  // Continuation lines are not fields but count as bytes.
  std::string folded = "Subject: s\r\n";
  for (int i = 0; i < 2000; ++i) folded += " " + std::string(600, 'c') + "\r\n";
  EXPECT_EQ(refusal(folded + "\r\nbody"), "header block exceeds MAX_HEADER_BYTES");
  std::string many;
  for (int i = 0; i < 1'000'000; ++i) many += "X: v\r\n";
  EXPECT_EQ(refusal(many + "\r\nbody"), "header count exceeds MAX_HEADER_COUNT");
}

TEST(ParseLimits, ContentTypeFieldsAnywhereAreCounted) {
  std::string body;
  for (std::size_t i = 0; i < MAX_MIME_PARTS; ++i) body += "Content-Type: text/plain\r\n";
  EXPECT_EQ(refusal("From: a@b.example\r\n\r\n" + body), std::nullopt);
  EXPECT_EQ(refusal("From: a@b.example\r\n\r\n" + body + "content-type: x/y\r\n"),
            "content-type field count exceeds MAX_MIME_PARTS");
}

std::string multipart_with_children(std::size_t children) {
  std::string raw = "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (std::size_t i = 0; i < children; ++i) raw += "--b\r\n\r\np" + std::to_string(i) + "\r\n";
  return raw + "--b--\r\n";
}

TEST(ParseLimits, ChildCountAndTinyParts) {
  // 512 tiny parts in all: the root and 511 children.
  auto ok = parse_message(multipart_with_children(511));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->part_count, 512u);
  EXPECT_EQ(refusal(multipart_with_children(513)), "multipart child count exceeds MAX_MIME_PARTS");
}

std::string nested(std::size_t levels) {
  std::string raw = "From: a@b.example\r\n";
  for (std::size_t i = 0; i < levels; ++i) {
    raw += "Content-Type: multipart/mixed; boundary=n" + std::to_string(i) + "\r\n\r\n--n" + std::to_string(i) + "\r\n";
  }
  raw += "Content-Type: text/plain\r\n\r\nleaf\r\n";
  for (std::size_t i = levels; i-- > 0;) raw += "--n" + std::to_string(i) + "--\r\n";
  return raw;
}

TEST(ParseLimits, NestingDepth) {
  auto deepest_ok = parse_message(nested(MAX_MIME_DEPTH - 1));  // the leaf sits at depth 32
  ASSERT_TRUE(deepest_ok.has_value());
  EXPECT_EQ(deepest_ok->max_depth, MAX_MIME_DEPTH);
  EXPECT_EQ(refusal(nested(MAX_MIME_DEPTH)), "mime nesting exceeds MAX_MIME_DEPTH");
}

TEST(ParseLimits, PartCountAndPendingEntries) {
  // 30 multiparts of 20 leaves: never more than 512 waiting, refused when the 513th is due.
  std::string raw = "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=top\r\n\r\n";
  for (int m = 0; m < 30; ++m) {
    raw += "--top\r\nContent-Type: multipart/mixed; boundary=m" + std::to_string(m) + "\r\n\r\n";
    for (int leaf = 0; leaf < 20; ++leaf) raw += "--m" + std::to_string(m) + "\r\n\r\nx\r\n";
    raw += "--m" + std::to_string(m) + "--\r\n";
  }
  raw += "--top--\r\n";
  EXPECT_EQ(refusal(raw), "part count exceeds MAX_MIME_PARTS");

  // The first child (taken first) has 512 children while its sibling still waits.
  std::string pending =
      "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=top\r\n\r\n"
      "--top\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n";
  for (int i = 0; i < 512; ++i) pending += "--in\r\n\r\nx\r\n";
  pending += "--in--\r\n--top\r\n\r\nlast\r\n--top--\r\n";
  EXPECT_EQ(refusal(pending), "pending part count exceeds MAX_MIME_PARTS");
}

TEST(ParseLimits, PartHeaderCount) {
  std::string raw = "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
  for (std::size_t i = 0; i <= MAX_HEADER_COUNT; ++i) raw += "X-H: v\r\n";
  raw += "\r\nbody\r\n--b--\r\n";
  EXPECT_EQ(refusal(raw), "part header count exceeds MAX_HEADER_COUNT");
}

TEST(ParseLimits, HostileShapesAreRefusedEarly) {
  // A million delimiter lines would otherwise become a million parts in the library.
  std::string raw = "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < 1'000'000; ++i) raw += "--b\r\n";
  EXPECT_EQ(refusal(raw), "part count exceeds MAX_MIME_PARTS");
  std::string fields = "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
  for (int i = 0; i < 1'000'000; ++i) fields += "X: v\r\n";
  EXPECT_EQ(refusal(fields), "part header count exceeds MAX_HEADER_COUNT");

  // Without a multipart or message type such lines are only text and pass.
  std::string text = "From: a@b.example\r\nContent-Type: text/plain\r\n\r\n";
  for (int i = 0; i < 70'000; ++i) text += "-- \r\n";
  for (int i = 0; i < 600'000; ++i) text += "k: v\r\n";
  auto plain = parse_message(text);
  ASSERT_TRUE(plain.has_value()) << plain.error().diagnostic.value_or("");
  EXPECT_EQ(plain->part_count, 1u);
}

}  // namespace
}  // namespace larkspine::mail::mime
