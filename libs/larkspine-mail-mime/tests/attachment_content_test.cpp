/*
 * Checks that reading an attachment by index agrees with the listing from parse_message, on one
 * message that mixes an inline text part, a base64 part and a nested message. The index is the
 * position in the listing's attachments, and the combined call is held to the same results as the
 * two separate ones, including its error.
 */
#include <gtest/gtest.h>

#include "larkspine/mail/mime/parse.hpp"

namespace larkspine::mail::mime {
namespace {

using namespace std::string_literals;

// Every listed attachment is reached by its index with the listed type, name and size.
const std::string kMixed =
      "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--B\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Disposition: inline\r\n\r\nnotes\r\n"
      "--B\r\nContent-Type: Application/Octet-Stream\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAEC/w==\r\n"
      "--B\r\nContent-Type: message/rfc822\r\n\r\nFrom: b@example.org\r\nSubject: inner\r\n"
      "Content-Type: multipart/mixed; boundary=N\r\n\r\n--N\r\nContent-Type: text/plain\r\n\r\nx\r\n"
      "--N\r\nContent-Type: text/csv; name=\"t.csv\"\r\n\r\na,b\r\n--N--\r\n"
      "\r\n--B--\r\n";

TEST(AttachmentContent, MatchesTheListing) {
  const std::string& raw = kMixed;
  auto listing = parse_message(raw);
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->attachments.size(), 4u);
  for (std::size_t i = 0; i < listing->attachments.size(); ++i) {
    const ParsedAttachment& listed = listing->attachments[i];
    auto content = attachment_content(raw, i);
    // Two layers are tested: the outer value says the message parsed, the inner one that the index
    // names an attachment.
    ASSERT_TRUE(content.has_value() && content->has_value()) << i;
    // The type is compared with the listing and not with the header's spelling, so
    // Application/Octet-Stream only has to come out alike in both.
    EXPECT_EQ((*content)->mime_type, listed.mime_type) << i;
    EXPECT_EQ((*content)->filename, listed.filename.name) << i;
    EXPECT_EQ((*content)->bytes.size(), listed.size_bytes) << i << " " << listed.mime_type;
    if (listed.filename.name == "a.bin") {
      // The s suffix keeps the length of the literal. As a plain C string it would end at its
      // first byte, which is NUL.
      EXPECT_EQ((*content)->bytes, "\x00\x01\x02\xff"s);
    }
    if (listed.filename.name == "notes.txt") {
      // The line end before a boundary belongs to the boundary, so no CRLF follows the text.
      EXPECT_EQ((*content)->bytes, "notes");
    }
  }
  // Four attachments have indexes 0 to 3, so 4 is the first one past the end. That is a successful
  // call with an empty result, not an error.
  auto past = attachment_content(raw, 4);
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(past->has_value());
}

// One parse answers what the two answer apart, and fails as parse_message does.
TEST(AttachmentContent, ListedFromOneParseAsFromTwo) {
  const auto listing = parse_message(kMixed);
  ASSERT_TRUE(listing.has_value());
  // The bound is inclusive on purpose: the last round asks for an index past the end, where both
  // ways must give no content.
  for (std::size_t i = 0; i <= listing->attachments.size(); ++i) {
    auto both = listed_attachment_content(kMixed, i);
    ASSERT_TRUE(both.has_value()) << i;
    ASSERT_EQ(both->attachments.size(), listing->attachments.size());
    for (std::size_t k = 0; k < listing->attachments.size(); ++k) {
      EXPECT_EQ(both->attachments[k].filename.name, listing->attachments[k].filename.name);
      EXPECT_EQ(both->attachments[k].mime_type, listing->attachments[k].mime_type);
      EXPECT_EQ(both->attachments[k].size_bytes, listing->attachments[k].size_bytes);
      EXPECT_EQ(both->attachments[k].part_id, listing->attachments[k].part_id);
    }
    const auto apart = attachment_content(kMixed, i);
    ASSERT_TRUE(apart.has_value());
    ASSERT_EQ(both->content.has_value(), apart->has_value()) << i;
    // Both are known to be empty here, and dereferencing either would be undefined.
    if (!both->content) continue;
    EXPECT_EQ(both->content->bytes, (*apart)->bytes) << i;
    EXPECT_EQ(both->content->mime_type, (*apart)->mime_type) << i;
    EXPECT_EQ(both->content->filename, (*apart)->filename) << i;
  }
  // An HTML body over the limit fails the listing, so it fails here too.
  const std::string html(MAX_HTML_BYTES + 1, 'x');
  const std::string too_big = "From: a@example.org\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n";
  const auto refused = parse_message(too_big);
  ASSERT_FALSE(refused.has_value());
  const auto one = listed_attachment_content(too_big, 0);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().code, refused.error().code);
  EXPECT_EQ(one.error().diagnostic, refused.error().diagnostic);
}

}  // namespace
}  // namespace larkspine::mail::mime
