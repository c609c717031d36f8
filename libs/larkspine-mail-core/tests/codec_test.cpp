// Base64 and UUID helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "larkspine/mail/core/base64.hpp"
#include "larkspine/mail/core/uuid.hpp"

namespace larkspine::mail {
namespace {

// The range constructor keeps NUL bytes, which going through a C string would cut off.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64, RoundTripsRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    const auto decoded = base64_decode_strict(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(as_text(*decoded), plain);
  }
  // These bytes encode to "AP/77z4/", which covers a NUL, bytes above 0x7F and the '/' digit.
  const std::vector<std::uint8_t> all_bytes = {0x00, 0xff, 0xfb, 0xef, 0x3e, 0x3f};
  EXPECT_EQ(base64_decode_strict(base64_encode(all_bytes)), all_bytes);
}

// Every length class (0, 1 and 2 bytes past a whole group), also long enough
// that the writes reach the bytes still to be read.
TEST(Base64, EncodingTheTailInPlaceWritesWhatBase64EncodeWrites) {
  // The unsigned suffixes give the list one element type, which a braced list in a range-for
  // needs.
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 255u, 256u, 257u, 3000u, 3001u, 3002u}) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + length);
    std::string text(base64_encoded_size(length), '?');
    // The input lies at the end of a buffer already sized for the output: 4 bytes take 8
    // characters and start at offset 4, while 3000 take 4000 and start at 1000. The encoder writes
    // from the front and gains a character per 3 bytes, so it catches up with its input only at
    // the end.
    std::copy(bytes.begin(), bytes.end(), text.end() - static_cast<std::ptrdiff_t>(length));
    base64_encode_tail_in_place(text, length);
    EXPECT_EQ(text, base64_encode(bytes)) << length;
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  // "Zh==" and "Zm9=" have correct padding but leave non-zero bits behind their last byte, so they
  // would be second spellings of "f" and "fo". '-' and '_' belong to the URL alphabet. The last
  // entry is four bytes long, so its length alone cannot get it refused.
  for (const char* bad : {"Zg", "Zg=", "Zm8", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zg==Zg==", "=Zg=", "Z===", "Zm-v",
                          "Zm_v", "Zm9v====", "\xc3\xa9\x41\x41"}) {
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  }
}

TEST(Base64, MailDecodingForgivesWhatSendersGetWrong) {
  // Missing padding is accepted, characters outside the alphabet are skipped and the first '='
  // ends the data. Leftover bits that fill no byte are dropped: "XXX" holds 18 bits and gives the
  // two bytes "]u", and the lone final "d" in "aGVsbG8gd" adds nothing.
  const std::pair<const char*, std::string> rows[] = {{"aGVsbG8=", "hello"},
                                                      {"aGVsbG8", "hello"},
                                                      {"aGVsbA", "hell"},
                                                      {"WFhY", "XXX"},
                                                      {"XXX", "]u"},
                                                      {"aGVsbG8gd", "hello "},
                                                      {"aGV\r\nsb*G8", "hello"},
                                                      {"aG=VsbG8", "h"},
                                                      {"aGVsbG8=\naGk=", "hello"},
                                                      {"", ""},
                                                      {"====", ""},
                                                      {"AP8=", std::string("\x00\xff", 2)}};
  for (const auto& [encoded, plain] : rows) {
    EXPECT_EQ(as_text(base64_decode_mail(encoded)), plain) << encoded;
    // The size must be exact, not an upper bound, even where characters are skipped or data
    // follows the padding.
    EXPECT_EQ(base64_decode_mail_size(encoded), plain.size()) << encoded;
    EXPECT_EQ(base64_decode_mail_text(encoded), plain) << encoded;
  }
}

TEST(Uuid, GeneratesAndParsesAllForms) {
  const Uuid id = new_uuid_v4();
  const std::string text = id.to_string();
  EXPECT_EQ(text.size(), 36u);
  // Index 14 is the first digit after the second dash, where the version is written.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(new_uuid_v4(), id);

  // Six spellings of one value; each must print back in the lower-case hyphenated form.
  const char* forms[] = {"67e55044-10b1-426f-9247-bb680e5fe0c8",
                         "67E55044-10B1-426F-9247-BB680E5FE0C8",
                         "67e5504410b1426f9247bb680e5fe0c8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                         "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                         "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  for (const char* form : forms) {
    const auto parsed = parse_uuid(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(parsed->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
  // The rows break one thing each: a digit short, '_' for the last dash, a wrong layout, an
  // unclosed brace, a 'g' among the digits, and a URN prefix before the form without dashes.
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247_bb680e5fe0c8",
                          "67e5504410b1-426f-9247-bb680e5fe0c8ab", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                          "67e55044-10b1-426f-9247-bb680e5fe0cg", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace larkspine::mail
