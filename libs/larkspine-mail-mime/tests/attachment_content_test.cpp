#include <gtest/gtest.h>

#include "larkspine/mail/mime/parse.hpp"

namespace larkspine::mail::mime {
namespace {

using namespace std::string_literals;

// Every listed attachment is reached by its index with the listed type, name and size.
TEST(AttachmentContent, MatchesTheListing) {
  const std::string raw =
      "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--B\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Disposition: inline\r\n\r\nnotes\r\n"
      "--B\r\nContent-Type: Application/Octet-Stream\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAEC/w==\r\n"
      "--B\r\nContent-Type: message/rfc822\r\n\r\nFrom: b@example.org\r\nSubject: inner\r\n"
      "Content-Type: multipart/mixed; boundary=N\r\n\r\n--N\r\nContent-Type: text/plain\r\n\r\nx\r\n"
      "--N\r\nContent-Type: text/csv; name=\"t.csv\"\r\n\r\na,b\r\n--N--\r\n"
      "\r\n--B--\r\n";
  auto listing = parse_message(raw);
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->attachments.size(), 4u);
  for (std::size_t i = 0; i < listing->attachments.size(); ++i) {
    const ParsedAttachment& listed = listing->attachments[i];
    auto content = attachment_content(raw, i);
    ASSERT_TRUE(content.has_value() && content->has_value()) << i;
    EXPECT_EQ((*content)->mime_type, listed.mime_type) << i;
    EXPECT_EQ((*content)->filename, listed.filename.name) << i;
    EXPECT_EQ((*content)->bytes.size(), listed.size_bytes) << i << " " << listed.mime_type;
    if (listed.filename.name == "a.bin") {
      EXPECT_EQ((*content)->bytes, "\x00\x01\x02\xff"s);
    }
    if (listed.filename.name == "notes.txt") {
      EXPECT_EQ((*content)->bytes, "notes");
    }
  }
  auto past = attachment_content(raw, 4);
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(past->has_value());
}

}  // namespace
}  // namespace larkspine::mail::mime
