// Public test messages (malformed boundaries, missing headers, odd encodings):
// each parses or is refused with one of the parser's own errors, and what it
// yields is well-formed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <larkspine/mail/core/text.hpp>

#include "larkspine/mail/mime/parse.hpp"

namespace larkspine::mail::mime {
namespace {

namespace fs = std::filesystem;

TEST(ParseCorpus, PublicMessagesGiveWellFormedResults) {
  std::size_t parsed = 0, refused = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(LARKSPINE_TEST_DATA_DIR) / "mime4j")) {
    if (entry.path().extension() != ".msg") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto result = parse_message(ss.str());
    if (!result) {
      ++refused;
      EXPECT_TRUE(result.error().code == MailErrorKind::MimeLimitExceeded ||
                  result.error().code == MailErrorKind::MessageParseFailed);
      continue;
    }
    ++parsed;
    EXPECT_TRUE(is_valid_utf8(result->subject.value_or("")));
    EXPECT_TRUE(is_valid_utf8(result->text.value_or("")));
    if (result->sanitized_html) {
      EXPECT_TRUE(is_valid_utf8(*result->sanitized_html));
      EXPECT_EQ(sanitize_html(*result->sanitized_html)->html, *result->sanitized_html);
    }
    EXPECT_LE(result->part_count, MAX_MIME_PARTS);
    for (const ParsedAttachment& attachment : result->attachments) {
      EXPECT_FALSE(attachment.filename.name.empty());
      EXPECT_FALSE(attachment.part_id.empty());
      EXPECT_TRUE(is_valid_utf8(attachment.filename.name));
    }
  }
  EXPECT_GT(parsed, 25u);
  // The header-less files; encapsulated messages sent in Base64 are attachments.
  EXPECT_EQ(refused, 2u);
}

}  // namespace
}  // namespace larkspine::mail::mime
