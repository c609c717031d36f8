/*
 * Checks hkdf_sha256 and hmac_sha256 against published RFC test vectors, and HKDF at its output
 * limit. Results are compared as hex text, so a mismatch is readable in the test output.
 */
#include "larkspine/crypto/hkdf.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "test_util.hpp"

namespace larkspine::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;

// Both ends are included: 0x00 to 0x4f gives 80 bytes. The bounds are int so that the size is also
// right when last is 0xff.
std::vector<std::uint8_t> byte_range(int first, int last) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(last - first + 1));
  std::iota(out.begin(), out.end(), static_cast<std::uint8_t>(first));
  return out;
}

struct Rfc5869Case {
  const char* name;
  std::vector<std::uint8_t> ikm, salt, info;
  std::size_t length;
  const char* okm;
};

TEST(Hkdf, MatchesRfc5869Sha256Cases) {
  // Neither length is a multiple of the 32-byte hash: 42 is 32 + 10 and 82 is 64 + 18, so a
  // cut-off last block is covered too.
  const std::vector<Rfc5869Case> cases = {
      {"basic", std::vector<std::uint8_t>(22, 0x0b), from_hex("000102030405060708090a0b0c"),
       from_hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", byte_range(0x00, 0x4f), byte_range(0x60, 0xaf), byte_range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32756"
       "00c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info",
       std::vector<std::uint8_t>(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The salt comes first in this call, while the table lists ikm first.
    auto okm = hkdf_sha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(okm) << c.name;
    EXPECT_EQ(to_hex(okm->span()), c.okm) << c.name;
  }
}

TEST(Hkdf, RefusesOutputBeyond255Blocks) {
  // HKDF numbers its blocks with a single byte starting at 1, so 255 * 32 = 8160 bytes is the most
  // it can give, and 8161 must be refused.
  EXPECT_TRUE(hkdf_sha256({}, testing::bytes_of("k"), {}, 255 * 32));
  auto too_long = hkdf_sha256({}, testing::bytes_of("k"), {}, 255 * 32 + 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, CryptoErrorKind::InvalidParameter);
}

TEST(Hmac, MatchesRfc4231Case2) {
  const auto mac = hmac_sha256(testing::bytes_of("Jefe"), testing::bytes_of("what do ya want for nothing?"));
  EXPECT_EQ(to_hex(mac.view()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace larkspine::crypto
