/*
 * Tests the binding of sealed fields to their records. The encoded pairs are checked first, then a
 * value is sealed and opened in its own context and refused in others. The last test covers input
 * that fails before decryption, because it is no sealed blob, and after it, because the plaintext
 * is not UTF-8.
 */
#include "larkspine/mail/crypto/sealed_field.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "larkspine/crypto/aad.hpp"
#include "larkspine/crypto/sealed_blob.hpp"
#include "test_util.hpp"

namespace larkspine::mail::crypto {
namespace {

const Uuid kRecordA = *parse_uuid("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
const Uuid kRecordB = *parse_uuid("6fa459ea-ee8a-4ca4-894e-db77e160355e");

TEST(RecordAad, PairsInOrder) {
  const RecordContext context{.kind = "message", .field = "subject", .record_id = kRecordA};
  const auto aad = record_aad(context);
  // Written as literals in the expected order, so a renamed key or a swapped pair shows up here.
  const auto expected = ::larkspine::crypto::encode_aad({{"product", "lsmail/1"},
                                                         {"kind", "message"},
                                                         {"id", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
                                                         {"field", "subject"}});
  EXPECT_EQ(aad, expected);
}

TEST(SealedField, OpensOnlyInItsRecordAndField) {
  const SecretKey key = SecretKey::random();
  const RecordContext context{.kind = "message", .field = "subject", .record_id = kRecordA};
  auto sealed = seal_field(key.view(), context, "Quarterly figures");
  ASSERT_TRUE(sealed);
  auto opened = open_sealed_field(key.view(), context, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "Quarterly figures");

  const SecretKey other_key = SecretKey::random();
  // Each row changes exactly one of kind, record, field and key and keeps the rest, so every input
  // is shown to matter by itself.
  const struct {
    const char* name;
    KeyView key;
    RecordContext context;
  } moved[] = {
      {"other kind", key.view(), {.kind = "mailbox", .field = "subject", .record_id = kRecordA}},
      {"other record", key.view(), {.kind = "message", .field = "subject", .record_id = kRecordB}},
      {"other field", key.view(), {.kind = "message", .field = "sender", .record_id = kRecordA}},
      {"other key", other_key.view(), context},
  };
  for (const auto& c : moved) {
    auto refused = open_sealed_field(c.key, c.context, *sealed);
    ASSERT_FALSE(refused) << c.name;
    // All four mismatches give the same error; the caller does not learn which part was wrong.
    EXPECT_EQ(refused.error(), CryptoError::decryption()) << c.name;
  }
}

TEST(SealedField, MalformedAndNonUtf8Texts) {
  const SecretKey key = SecretKey::random();
  const RecordContext context{.kind = "account", .field = "display_name", .record_id = kRecordA};
  // Text that is not JSON, empty text, and valid JSON that has a version but lacks the rest of a
  // blob. All three are refused in the parse step, as the prefix of the detail shows.
  for (std::string_view text : {"plain text", "", "{\"v\":1}"}) {
    auto refused = open_sealed_field(key.view(), context, text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ::larkspine::crypto::CryptoErrorKind::InvalidFormat);
    EXPECT_THAT(refused.error().detail, ::testing::StartsWith("sealed blob parse: ")) << text;
  }
  // 0xe9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence, which is cut
  // off here. The array selects the byte overload of seal_field, so sealing succeeds and only
  // opening fails.
  const std::uint8_t latin1[] = {'c', 'a', 'f', 0xe9};
  auto sealed = seal_field(key.view(), context, latin1);
  ASSERT_TRUE(sealed);
  auto refused = open_sealed_field(key.view(), context, *sealed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CryptoError::invalid_format("not utf-8"));
}

}  // namespace
}  // namespace larkspine::mail::crypto
