/*
 * Tests the keyed hash and the fingerprints built on it, from the bottom up. The hash is first
 * compared with published vectors, then a fingerprint is rebuilt by hand from its encoded pairs
 * and that same hash. The last test checks that a fingerprint repeats for equal input and changes
 * with the key, the value or any part of the context.
 */
#include "larkspine/mail/crypto/fingerprint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "larkspine/crypto/aad.hpp"
#include "test_util.hpp"

namespace larkspine::mail::crypto {
namespace {

using testing::to_hex;

const Uuid kAccount = *parse_uuid("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
const Uuid kOtherAccount = *parse_uuid("6fa459ea-ee8a-4ca4-894e-db77e160355e");
// For a fingerprint, record_id carries the scope, here the account, and is encoded under "scope"
// rather than "id". Equal values in one account therefore give equal fingerprints.
const RecordContext kMailboxName{.kind = "mailbox", .field = "remote_identifier", .record_id = kAccount};

std::vector<std::uint8_t> vector_input(std::size_t length) {
  std::vector<std::uint8_t> input(length);
  // The input pattern of the vectors counts 0 to 250 and starts over, so byte 250 is 250 and byte
  // 251 is 0 again.
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

TEST(KeyedBlake3, OfficialTestVectors) {
  std::ifstream file(std::string(LARKSPINE_TEST_DATA_DIR) + "/test_vectors.json");
  ASSERT_TRUE(file) << "test_vectors.json missing";
  const auto vectors = nlohmann::json::parse(file);
  const std::string key_text = vectors.at("key");
  // Has to stop the test on a mismatch, because the next line reads exactly 32 bytes from this
  // text.
  ASSERT_EQ(key_text.size(), 32u);
  const SecretKey key(KeyView(reinterpret_cast<const std::uint8_t*>(key_text.data()), 32));
  std::size_t checked = 0;
  for (const auto& c : vectors.at("cases")) {
    const std::size_t length = c.at("input_len");
    const std::string expected = c.at("keyed_hash");
    // The vectors list extended output; the first 64 hex digits are the 32 bytes compared here.
    EXPECT_EQ(to_hex(keyed_blake3(key.view(), vector_input(length))), expected.substr(0, 64)) << length;
    ++checked;
  }
  EXPECT_GE(checked, 30u);  // includes the multi-chunk lengths up to 100 KiB
}

TEST(KeyedFingerprint, IsKeyedBlake3OfTheEncodedPairs) {
  const SecretKey key = SecretKey::random();
  const std::string value(5000, 'v');  // several BLAKE3 chunks
  // Spelled out as literals instead of taken from the label constants, so a changed constant makes
  // this comparison fail.
  const auto input = ::larkspine::crypto::encode_aad({{"product", "lsmail/1"},
                                                      {"kind", "mailbox"},
                                                      {"scope", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
                                                      {"field", "remote_identifier"},
                                                      {"value", value}});
  EXPECT_EQ(keyed_fingerprint(key.view(), kMailboxName, value), to_hex(keyed_blake3(key.view(), input)));
}

TEST(KeyedFingerprint, StableAndScoped) {
  const SecretKey key = testing::counting_key();
  const std::string first = keyed_fingerprint(key.view(), kMailboxName, "INBOX");
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(keyed_fingerprint(key.view(), kMailboxName, "INBOX"), first);

  // Each of these contexts differs from kMailboxName in one member only, so a failure points to
  // the part that was left out of the hash.
  const RecordContext other_scope{.kind = "mailbox", .field = "remote_identifier", .record_id = kOtherAccount};
  const RecordContext other_field{.kind = "mailbox", .field = "display_name", .record_id = kAccount};
  const RecordContext other_kind{.kind = "message", .field = "remote_identifier", .record_id = kAccount};
  EXPECT_NE(keyed_fingerprint(key.view(), other_scope, "INBOX"), first);
  EXPECT_NE(keyed_fingerprint(key.view(), other_field, "INBOX"), first);
  EXPECT_NE(keyed_fingerprint(key.view(), other_kind, "INBOX"), first);
  // The value is hashed as given, without case folding.
  EXPECT_NE(keyed_fingerprint(key.view(), kMailboxName, "Inbox"), first);
  EXPECT_NE(keyed_fingerprint(SecretKey::random().view(), kMailboxName, "INBOX"), first);
}

}  // namespace
}  // namespace larkspine::mail::crypto
