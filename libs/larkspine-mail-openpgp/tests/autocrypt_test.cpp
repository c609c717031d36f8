/*
 * Tests which Autocrypt header values are accepted, and which exact reason is given for each one
 * that is not. The fixture loads one certificate for the whole suite and builds a valid header
 * from it, which the tests then bend in one place at a time. Single values go through the
 * discard-reason hook, while the last test runs parse_autocrypt_header on whole lists of headers.
 * Reasons are compared as full strings, so rewording a message in the parser breaks these tests.
 */
#include <gtest/gtest.h>

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/openpgp/autocrypt.hpp>

#include "fixtures.hpp"

namespace larkspine::mail::openpgp {
namespace {

using namespace testing;

// Encodes the certificate's binary packets, since keydata carries base64 without the armor lines
// of the fixture file.
std::string keydata_of(const std::string& fixture) {
  const Certificate cert = load_cert(fixture);
  return base64_encode(std::span<const std::uint8_t>(cert.packets().data(), cert.packets().size()));
}

// The shared keydata is set up once before the first test and freed after the last, so tests must
// treat it as read-only.
class Autocrypt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { alice_keydata_ = new std::string(keydata_of("alice.pub.asc")); }
  static void TearDownTestSuite() { delete alice_keydata_; }
  static const std::string& keydata() { return *alice_keydata_; }
  static std::string valid() { return "addr=alice@example.org; keydata=" + keydata(); }
  static MailboxAddress from() { return address("alice", "example.org", "Alice"); }

  // An empty optional means that the header was accepted. The From address is always Alice's, so
  // an addr for anyone else counts as a mismatch.
  static std::optional<std::string_view> reason(const std::string& value) {
    return autocrypt_discard_reason_ForTesting(value, from());
  }

 private:
  static inline std::string* alice_keydata_ = nullptr;
};

TEST_F(Autocrypt, DiscardsEveryMalformedHeaderWithItsReason) {
  // valid() has two attributes, and fifteen more make seventeen. The added names start with an
  // underscore, which marks them as ignorable, so the count is what gets the header refused.
  std::string seventeen = valid();
  for (int i = 0; i < 15; ++i) seventeen += "; _x" + std::to_string(i) + "=1";
  const std::string spaced = [&] {
    std::string out;
    // Puts a space and a tab after every ten characters, to show that blanks inside keydata do not
    // spoil the base64.
    for (std::size_t i = 0; i < keydata().size(); i += 10) out += keydata().substr(i, 10) + " \t";
    return out;
  }();
  // Each row pairs a value with its expected reason, and rows with nullopt must pass. A fault
  // placed before an otherwise valid header, as with "type=1; ", shows that the valid remainder
  // does not rescue it. The NUL row gives its length, 22 visible characters plus the NUL, because
  // a plain literal would be cut at that byte. The long addr row has 309 letters plus the 12
  // characters of "@example.org", 321 in all.
  const struct {
    std::string value;
    std::optional<std::string_view> reason;
  } cases[] = {
      {valid(), std::nullopt},
      {" addr = alice@example.org ; keydata = " + keydata() + " ; ", std::nullopt},
      {"addr=alice@example.org; _future=whatever; prefer-encrypt=mutual; keydata=" + keydata(), std::nullopt},
      {"addr=alice@EXAMPLE.ORG; keydata=" + keydata(), std::nullopt},
      {"addr=alice@example.org; keydata=" + spaced, std::nullopt},
      {std::string(16385, ' '), "Autocrypt header exceeds the size bound; rejected before parsing"},
      {" \t ", "Autocrypt header is empty"},
      {"addr=alice@example.org;\r\n keydata=" + keydata(),
       "Autocrypt header contains a line break or NUL; header injection refused"},
      {"addr=alice@example.org; keydata=" + keydata().substr(0, 20) + "\n" + keydata().substr(20),
       "Autocrypt header contains a line break or NUL; header injection refused"},
      {std::string("addr=alice@example.org\0", 23) + "; keydata=" + keydata(),
       "Autocrypt header contains a line break or NUL; header injection refused"},
      {seventeen, "Autocrypt header has too many attributes"},
      {"addr; keydata=" + keydata(), "Autocrypt attribute is not name=value"},
      {" =x; " + valid(), "Autocrypt attribute has an empty name"},
      {"type=1; " + valid(), "Autocrypt header carries an unknown critical attribute; header ignored"},
      {"ADDR=alice@example.org; " + valid(), "Autocrypt header repeats an attribute"},
      {" ; ;", "Autocrypt header has no attributes"},
      {"keydata=" + keydata(), "Autocrypt header has no addr attribute"},
      {"addr=; keydata=" + keydata(), "Autocrypt addr is empty or implausibly long"},
      {"addr=" + std::string(309, 'a') + "@example.org; keydata=" + keydata(),
       "Autocrypt addr is empty or implausibly long"},
      {"addr=alice.example.org; keydata=" + keydata(), "Autocrypt addr is not an address"},
      {"addr=@example.org; keydata=" + keydata(), "Autocrypt addr is malformed"},
      {"addr=alice@example.org@x; keydata=" + keydata(), "Autocrypt addr is malformed"},
      {"addr=Alice <alice@example.org>; keydata=" + keydata(),
       "Autocrypt addr must be a bare address, not a display-name form"},
      {"addr=alice,bob@example.org; keydata=" + keydata(),
       "Autocrypt addr must be a bare address, not a display-name form"},
      {"addr=Alice@example.org; keydata=" + keydata(), std::nullopt},
      {"addr=ALICE@Example.Org; keydata=" + keydata(), std::nullopt},
      {"addr=alicia@example.org; keydata=" + keydata(),
       "Autocrypt addr does not match the From address; the header was discarded"},
      {"addr=alice@example.org", "Autocrypt header has no keydata attribute"},
      {"addr=alice@example.org; keydata=", "Autocrypt keydata is empty"},
      {"addr=alice@example.org; keydata=!!!!", "Autocrypt keydata is not valid base64"},
      {"addr=alice@example.org; keydata=" + base64_encode(std::string_view("not a key")),
       "Autocrypt keydata is not a usable OpenPGP certificate"},
      {"addr=alice@example.org; keydata=" + keydata_of("expired-subkey.pub.asc"),
       "Autocrypt certificate has no usable encryption subkey; not stored"},
      {"addr=alice@example.org; keydata=" + keydata_of("revoked.pub.asc"),
       "Autocrypt certificate has no usable encryption subkey; not stored"},
  };
  for (const auto& c : cases) {
    // Shows only the start of the value on failure, because full keydata would flood the log.
    SCOPED_TRACE(c.value.substr(0, 80));
    EXPECT_EQ(reason(c.value), c.reason);
  }
}

TEST_F(Autocrypt, SizeBoundsAreInclusive) {
  std::string exact = valid() + "; _pad=";
  // Fills the ignorable _pad attribute until the value is exactly at the bound, which must still
  // pass; one more character must not.
  exact.resize(kMaxAutocryptHeaderBytes, 'p');
  EXPECT_EQ(reason(exact), std::nullopt);
  exact.push_back('p');
  EXPECT_EQ(reason(exact), "Autocrypt header exceeds the size bound; rejected before parsing");

  // Keydata decoding to more than 12288 bytes needs more text than the whole value may hold,
  // so the value bound refuses it first.
  const std::string big = base64_encode(std::vector<std::uint8_t>(12289, 0x99));
  EXPECT_EQ(reason("addr=alice@example.org; keydata=" + big),
            "Autocrypt header exceeds the size bound; rejected before parsing");
}

// Covers the outcomes for a list of headers: one valid, several valid, and none. The second entry
// names another address and is discarded, so it does not count against the first. The mixed-case
// "MuTuAl" must still be read as Mutual.
TEST_F(Autocrypt, AcceptsExactlyOneHeader) {
  const std::vector<std::string> one = {"addr=alice@example.org; prefer-encrypt=MuTuAl; keydata=" + keydata(),
                                        "addr=mallory@example.org; keydata=" + keydata()};
  auto parsed = parse_autocrypt_header(one, from());
  ASSERT_TRUE(parsed.has_value());
  // Two layers: the outer result says whether parsing was refused, the inner optional whether a
  // header was found. Both must hold before the double dereference.
  ASSERT_TRUE(parsed->has_value());
  const AutocryptHeader& header = **parsed;
  EXPECT_EQ(header.fingerprint, load_cert("alice.pub.asc").fingerprint());
  EXPECT_EQ(header.prefer_encrypt, PreferEncrypt::Mutual);
  EXPECT_FALSE(header.gossip);
  EXPECT_EQ(header.address.canonical_display, "alice@example.org");
  EXPECT_FALSE(header.certificate.has_secret());

  const std::vector<std::string> other_pref = {"addr=alice@example.org; prefer-encrypt=nopreference; keydata=" +
                                               keydata()};
  EXPECT_EQ((**parse_autocrypt_header(other_pref, from())).prefer_encrypt, PreferEncrypt::NoPreference);

  // Two identical headers are refused as well, so the rule is about how many are valid and not
  // about whether they disagree.
  const std::vector<std::string> twice = {valid(), valid()};
  auto both = parse_autocrypt_header(twice, from());
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().code, MailErrorKind::ImportRejected);
  EXPECT_EQ(diagnostic_of(both.error()), "message carries more than one valid Autocrypt header; all were discarded");

  // A message without the header is a normal case: success with an empty optional, not an error.
  auto none = parse_autocrypt_header({}, from());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace larkspine::mail::openpgp
