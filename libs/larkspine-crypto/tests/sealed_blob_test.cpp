/*
 * Checks that sealing and opening undo each other, that altered input is refused with the expected
 * error, and that a blob's JSON text is written and read exactly. Most tests draw a random key,
 * seal a known text under the shared associated data, then open the result either as it is or
 * after changing one thing. The JSON tests put the text form between those two steps. Associated
 * data is never stored in the blob, so the opening side has to rebuild the same bytes. Tests share
 * only that constant, so they can run in any order.
 */
#include "larkspine/crypto/sealed_blob.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "larkspine/crypto/aad.hpp"
#include "larkspine/mail/core/base64.hpp"
#include "test_util.hpp"

namespace larkspine::crypto {
namespace {

using testing::bytes_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::to_hex;

const std::vector<std::uint8_t> kAad = encode_aad({{"kind", "message"}, {"field", "subject"}});

SealedBlob seal_or_die(const SecretKey& key, std::span<const std::uint8_t> aad, std::string_view text) {
  auto blob = seal_blob(key.view(), aad, bytes_of(text));
  EXPECT_TRUE(blob);
  return *blob;
}

// The 19 bytes are the 9-byte label, a 4-byte key length, the 2 bytes of "id", a 4-byte value
// length and no value bytes. An empty value still writes its length.
TEST(EncodeAad, SinglePairLayout) {
  const auto aad = encode_aad({{"id", ""}});
  ASSERT_EQ(aad.size(), 19u);
  EXPECT_EQ(std::string(aad.begin(), aad.begin() + 9), kVaultFormatLabel);
  EXPECT_EQ(to_hex(std::span(aad).subspan(9)),
            "02000000"
            "6964"
            "00000000");
}

// The length before each part is what separates "ab","c" from "a","bc"; joined without lengths,
// both would be "abc".
TEST(EncodeAad, LengthsAreLittleEndianAndOrderCounts) {
  // 300 is 0x012c, so its four length bytes read 2c 01 00 00. A value under 256 would leave the
  // higher bytes zero and show less about the byte order.
  const std::string value(300, 'x');
  const auto aad = encode_aad({{"k", value}});
  // Nine bytes from offset 9 cover the key length (4), the key (1) and the value length (4),
  // stopping just before the 300 value bytes.
  EXPECT_EQ(to_hex(std::span(aad).subspan(9, 9)),
            "01000000"
            "6b"
            "2c010000");
  EXPECT_NE(encode_aad({{"a", "1"}, {"b", "2"}}), encode_aad({{"b", "2"}, {"a", "1"}}));
  // Moving a byte between key and value must change the encoding.
  EXPECT_NE(encode_aad({{"ab", "c"}}), encode_aad({{"a", "bc"}}));
}

// Key, associated data and text are the same for both seals, so only a new nonce can make the
// ciphertexts differ.
TEST(SealedBlob, FreshNonceEverySealAndBothOpen) {
  const SecretKey key = SecretKey::random();
  const SealedBlob first = seal_or_die(key, kAad, "hello");
  const SealedBlob second = seal_or_die(key, kAad, "hello");
  EXPECT_EQ(first.v, 1);
  EXPECT_EQ(first.n.size(), kNonceBytes);
  // The ciphertext is as long as the text, with the tag's bytes added in the same field.
  EXPECT_EQ(first.ct.size(), 5 + kTagBytes);
  EXPECT_NE(first.n, second.n);
  EXPECT_NE(first.ct, second.ct);
  for (const auto* blob : {&first, &second}) {
    auto opened = open_blob(key.view(), kAad, *blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->as_string_view(), "hello");
  }
}

// With no text to encrypt, the tag still has to be present and still has to match before the blob
// opens.
TEST(SealedBlob, EmptyPlaintextIsTagOnly) {
  const SecretKey key = SecretKey::random();
  const SealedBlob blob = seal_or_die(key, kAad, "");
  EXPECT_EQ(blob.ct.size(), kTagBytes);
  auto opened = open_blob(key.view(), kAad, blob);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(SealedBlob, AnyChangeFailsWithDecryption) {
  const SecretKey key = SecretKey::random();
  const SealedBlob blob = seal_or_die(key, kAad, "attack at dawn");
  const SecretKey other_key = SecretKey::random();
  const auto other_aad = encode_aad({{"kind", "message"}, {"field", "sender"}});
  // Holds the same pairs as kAad in the other order, which encodes to different bytes and so must
  // not open.
  const auto swapped_aad = encode_aad({{"field", "subject"}, {"kind", "message"}});

  // Key and associated data are views, so the locals they point to must outlive the table. The
  // blob is a copy, which lets each case alter its own.
  struct Case {
    const char* name;
    KeyView key;
    std::span<const std::uint8_t> aad;
    SealedBlob blob;
  };
  std::vector<Case> cases = {
      {"other key", other_key.view(), kAad, blob},
      {"other aad", key.view(), other_aad, blob},
      {"pairs swapped", key.view(), swapped_aad, blob},
  };
  // The text has 14 bytes, so with a 16-byte tag the indexes are 0, inside the encrypted text, and
  // 29, the end of the tag.
  for (std::size_t i : {std::size_t{0}, blob.ct.size() - 1}) {
    SealedBlob flipped = blob;
    flipped.ct[i] ^= 0x01;
    cases.push_back({i == 0 ? "first ct byte" : "last tag byte", key.view(), kAad, flipped});
  }
  SealedBlob nonce_flipped = blob;
  // Index 23 is the last byte of a 24-byte nonce. The length stays right, so the failure comes
  // from decryption and not from the length check.
  nonce_flipped.n[23] ^= 0x80;
  cases.push_back({"nonce byte", key.view(), kAad, nonce_flipped});
  SealedBlob truncated = blob;
  // One byte too few for a tag counts as a failed decryption, not as a format error.
  truncated.ct.resize(kTagBytes - 1);
  cases.push_back({"ct of 15 bytes", key.view(), kAad, truncated});
  SealedBlob no_ct = blob;
  no_ct.ct.clear();
  cases.push_back({"empty ct", key.view(), kAad, no_ct});

  // Every case must give the same error and text, so a caller cannot learn which part was wrong.
  for (const auto& c : cases) {
    auto opened = open_blob(c.key, c.aad, c.blob);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), CryptoError::decryption()) << c.name;
    EXPECT_EQ(format_crypto_error(opened.error()), "decryption failed: wrong key or tampered data");
  }
}

TEST(SealedBlob, NonceLengthCheckedFirst) {
  const SecretKey key = SecretKey::random();
  // One length is below the expected 24 and one above it. Resizing to 12 cuts the nonce, and
  // resizing to 32 appends zero bytes.
  for (std::size_t length : {12u, 32u}) {
    SealedBlob blob = seal_or_die(key, kAad, "x");
    blob.n.resize(length);
    blob.ct.clear();  // would be Decryption if checked first
    auto opened = open_blob(key.view(), kAad, blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), CryptoError::invalid_format("bad nonce length")) << length;
  }
}

TEST(SealedBlobJson, CompactFormAndRoundTrip) {
  const SecretKey key = SecretKey::random();
  const SealedBlob blob = seal_or_die(key, kAad, "abc");
  const std::string text = sealed_blob_to_json(blob);
  // The expected text is spelled out by hand to fix the member order v, n, ct and the absence of
  // spaces.
  EXPECT_EQ(text,
            "{\"v\":1,\"n\":\"" + mail::base64_encode(blob.n) + "\",\"ct\":\"" + mail::base64_encode(blob.ct) + "\"}");
  // 24 bytes are eight groups of three, giving 8 * 4 = 32 characters without padding.
  EXPECT_EQ(mail::base64_encode(blob.n).size(), 32u);
  auto read = sealed_blob_from_json(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, blob);
  EXPECT_EQ(sealed_blob_to_json(*read), text);
}

TEST(SealedBlobJson, AcceptedForms) {
  const SecretKey key = SecretKey::random();
  const SealedBlob blob = seal_or_die(key, kAad, "abc");
  const std::string n = mail::base64_encode(blob.n);
  const std::string ct = mail::base64_encode(blob.ct);
  // The reader skips the unknown member "x" with its nested values, takes an array in the order v,
  // n, ct, and does not refuse a version other than 1. Opening succeeds for version 2 as well.
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"reordered with extra member", " {\"ct\":\"" + ct + "\",\"x\":[1,{\"y\":2}],\"n\":\"" + n + "\",\"v\":1}\n"},
      {"array form", "[1,\"" + n + "\",\"" + ct + "\"]"},
      {"version 2", "{\"v\":2,\"n\":\"" + n + "\",\"ct\":\"" + ct + "\"}"},
  };
  for (const auto& [name, text] : texts) {
    auto read = sealed_blob_from_json(text);
    ASSERT_TRUE(read) << name << ": " << format_crypto_error(read.error());
    auto opened = open_blob(key.view(), kAad, *read);
    ASSERT_TRUE(opened) << name;
    EXPECT_EQ(opened->as_string_view(), "abc");
  }
}

TEST(SealedBlobJson, RefusedForms) {
  // Both fields decode to valid lengths, so each refusal below comes from the one thing its case
  // changes. No key is needed because nothing is opened.
  const std::string n = mail::base64_encode(std::vector<std::uint8_t>(24, 7));
  const std::string ct = mail::base64_encode(std::vector<std::uint8_t>(16, 9));  // ends "CQ=="
  // The version goes in without quotes, so a case can pass any raw JSON token, such as 1.0 or a
  // quoted "1".
  const auto with = [&](std::string_view v, std::string_view nn, std::string_view cc) {
    return "{\"v\":" + std::string(v) + ",\"n\":\"" + std::string(nn) + "\",\"ct\":\"" + std::string(cc) + "\"}";
  };
  std::string unpadded = ct;
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string line_break = ct;
  line_break.insert(8, "\\n");     // a JSON escape: the string itself holds the line break
  std::string trailing_bits = ct;  // "CR==": the last symbol's 4 unused bits are not zero
  // The text has 24 characters, so this is index 21, the "Q". Q is 010000 and R is 010001: a
  // lenient decoder would drop the low four bits and give the same byte for both.
  trailing_bits[trailing_bits.size() - 3] = 'R';

  // 256 is one above the largest u8. The NUL case passes its length explicitly, since a plain C
  // string would end at the NUL and add nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"v\":1,\"n\":\"" + n + "\",\"n\":\"" + n + "\",\"ct\":\"" + ct + "\"}", "duplicate field"},
      {"{\"v\":1,\"n\":\"" + n + "\"}", "missing field `ct`"},
      {"\"just a string\"", "expected struct SealedBlob"},
      {"[1,\"" + n + "\"]", "expected struct SealedBlob"},
      {with("256", n, ct), "out of range for u8"},
      {with("-1", n, ct), "out of range for u8"},
      {with("1.0", n, ct), "in field `v`"},
      {with("\"1\"", n, ct), "in field `v`"},
      {with("1", n, unpadded), "Base64"},
      {with("1", n, line_break), "Base64"},
      {with("1", n, trailing_bits), "Base64"},
      {with("1", n, ct) + " x", ""},
      {with("1", n, ct) + std::string("\0x", 2), ""},
      {"", ""},
  };
  for (const auto& [text, fragment] : cases) {
    auto read = sealed_blob_from_json(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind, CryptoErrorKind::InvalidFormat) << text;
    EXPECT_THAT(read.error().detail, StartsWith("sealed blob parse: ")) << text;
    EXPECT_THAT(read.error().detail, HasSubstr(fragment)) << text;
  }
}

// Sealed straight into its text: exactly what sealed_blob_to_json writes for
// the blob it holds, for every length class of the ciphertext, and it opens.
TEST(SealedBlobJson, SealedInPlaceIsTheTextOfItsBlob) {
  const SecretKey key = SecretKey::random();
  // With the 16-byte tag, lengths 0, 1 and 2 give 16, 17 and 18 bytes to encode, ending in two,
  // one and no padding characters.
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 47u, 48u, 49u, 65536u, 65537u, 65538u, (1u << 20) + 1}) {
    std::vector<std::uint8_t> plaintext(length);
    // The cast keeps the value modulo 256: 7, 138, then 269 - 256 = 13. Since 131 is odd, the
    // pattern repeats only after 256 bytes, so a shifted block would show.
    for (std::size_t i = 0; i < length; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 131 + 7);
    auto text = seal_blob_json(key.view(), kAad, plaintext);
    ASSERT_TRUE(text) << length;
    auto blob = sealed_blob_from_json(*text);
    ASSERT_TRUE(blob) << length;
    EXPECT_EQ(blob->ct.size(), length + kTagBytes);
    EXPECT_EQ(sealed_blob_to_json(*blob), *text) << length;
    auto opened = open_blob(key.view(), kAad, *blob);
    ASSERT_TRUE(opened) << length;
    // The form with both ends given also returns false when the lengths differ.
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), opened->data(), opened->data() + opened->size()))
        << length;
  }
}

TEST(SealedBlobText, RoundTripAndUtf8Check) {
  const SecretKey key = SecretKey::random();
  auto text = seal_blob_text(key.view(), kAad, "Grüße");
  ASSERT_TRUE(text);
  auto opened = open_blob_text(key.view(), kAad, *text);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->as_string_view(), "Grüße");

  // The byte 0xff never occurs in UTF-8. seal_blob takes any bytes, so this blob decrypts
  // correctly and only the text check afterwards can refuse it.
  const std::uint8_t not_utf8[] = {0x66, 0xff, 0x6f};
  auto blob = seal_blob(key.view(), kAad, not_utf8);
  ASSERT_TRUE(blob);
  auto refused = open_blob_text(key.view(), kAad, sealed_blob_to_json(*blob));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CryptoError::invalid_format("not utf-8"));

  // The temporary key lives until the end of this full expression, so its view stays valid during
  // the call.
  auto wrong_key = open_blob_text(SecretKey::random().view(), kAad, *text);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), CryptoError::decryption());
}

// Two kinds have a fixed text; the other two put their detail after a prefix.
TEST(CryptoError, TextForms) {
  EXPECT_EQ(format_crypto_error(CryptoError::key_derivation()), "key derivation failed");
  EXPECT_EQ(format_crypto_error(CryptoError::encryption()), "encryption failed");
  EXPECT_EQ(format_crypto_error(CryptoError::invalid_format("bad nonce length")),
            "invalid crypto data format: bad nonce length");
  EXPECT_EQ(format_crypto_error(CryptoError::invalid_parameter("salt too short")), "invalid parameter: salt too short");
}

}  // namespace
}  // namespace larkspine::crypto
