// UTF-8 decoding and encoding, white space and ASCII case helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspine/mail/core/text.hpp"

namespace larkspine::mail {
namespace {

// Every character of `bytes` in replacing mode, as (code point, length, well formed).
std::vector<Utf8Char> decode_all(std::string_view bytes) {
  // The loop advances by the length reported for each character, so it ends only if the decoder
  // consumes at least one byte even for broken input.
  std::vector<Utf8Char> out;
  for (std::size_t i = 0; i < bytes.size();) {
    out.push_back(decode_utf8_char(bytes, i));
    i += out.back().length;
  }
  return out;
}

// `length` is the number of input bytes consumed, not the size of the replacement character. The
// false flag is what tells a broken sequence from a real U+FFFD in the text.
constexpr Utf8Char bad(std::size_t length) { return {kReplacementCharacter, length, false}; }
constexpr Utf8Char good(char32_t code_point, std::size_t length) { return {code_point, length, true}; }

TEST(Utf8Decode, ReplacesMaximalSubpartsWithoutSwallowingTheNextByte) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Utf8Char> chars;
  };
  // A broken sequence is consumed up to the first byte that can't continue it. In E2 80 41 the
  // first two bytes are a valid beginning, giving one bad character of length 2, and 41 is then
  // read as 'A'. In E0 80 AF the second byte is already not allowed after E0, so each byte is bad
  // by itself.
  const Case cases[] = {
      {"ascii", "aZ", {good('a', 1), good('Z', 1)}},
      {"two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {good(0xE9, 2), good(0x20AC, 3), good(0x1F600, 4)}},
      {"real U+FFFD is well formed", "\xef\xbf\xbd", {good(0xFFFD, 3)}},
      {"broken 3-byte sequence keeps the next byte", "\xe2\x80\x41", {bad(2), good('A', 1)}},
      {"broken 4-byte sequence keeps the next byte", "\xf0\x9f\x98 ", {bad(3), good(' ', 1)}},
      {"overlong 2-byte", "\xc0\xaf", {bad(1), bad(1)}},
      {"overlong 3-byte", "\xe0\x80\xaf", {bad(1), bad(1), bad(1)}},
      {"overlong 4-byte", "\xf0\x8f\xbf\xbf", {bad(1), bad(1), bad(1), bad(1)}},
      {"surrogate", "\xed\xa0\x80", {bad(1), bad(1), bad(1)}},
      {"past U+10FFFF", "\xf4\x90\x80\x80", {bad(1), bad(1), bad(1), bad(1)}},
      {"invalid lead bytes", "\xf5\xff", {bad(1), bad(1)}},
      {"stray continuation",
       "\x80"
       "a",
       {bad(1), good('a', 1)}},
      {"truncated at the end", "a\xe2\x82", {good('a', 1), bad(2)}},
      {"truncated lead alone", "\xf0", {bad(1)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_all(c.bytes), c.chars) << c.name;
    // The validity check must agree with the decoder: a text is valid exactly when all its
    // characters are well formed.
    bool all_good = true;
    for (const Utf8Char& ch : c.chars) all_good = all_good && ch.well_formed;
    EXPECT_EQ(is_valid_utf8(c.bytes), all_good) << c.name;
    // The strict decoder looks only at the character at offset 0, so "a" followed by a cut
    // sequence still succeeds.
    EXPECT_EQ(decode_utf8_char_strict(c.bytes, 0).has_value(), c.chars.front().well_formed) << c.name;
  }
}

// Long ASCII runs are checked a word at a time: a bad byte is found at every
// offset within or after them, and a sequence across a word's edge is read whole.
TEST(Utf8Decode, ValidityAtEveryOffsetOfALongText) {
  // Forty bytes make five whole eight-byte words; inserting at 0 to 40 covers each position in a
  // word and the very end.
  const std::string ascii(40, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    std::string bad = ascii;
    bad.insert(at, "\xff");
    EXPECT_FALSE(is_valid_utf8(bad)) << at;
    // E2 82 lacks its third byte: an 'a' follows it, or the text ends there.
    std::string truncated = ascii;
    truncated.insert(at, "\xe2\x82");
    EXPECT_FALSE(is_valid_utf8(truncated)) << at;
    std::string good = ascii;
    good.insert(at, "\xe2\x82\xac");
    EXPECT_TRUE(is_valid_utf8(good)) << at;
  }
  // 0x7F is the highest ASCII byte and must not be taken for a non-ASCII one.
  EXPECT_TRUE(is_valid_utf8(ascii + "\x7f"));
}

TEST(Utf8Decode, BrokenSequenceIsNotReadAsWhiteSpace) {
  // E2 80 41 once read as U+2001 (EM QUAD) and swallowed the 'A'.
  const std::string text = "\xe2\x80\x41";
  // Masking 0x41 to its low six bits leaves 1, which gives 0x2000 + 1. The decoder therefore has
  // to check that a byte is a continuation byte before using its bits.
  EXPECT_FALSE(is_white_space(decode_utf8_char(text, 0).code_point));
  EXPECT_EQ(trim_white_space(text), text);
}

TEST(Utf8Decode, ToValidUtf8ReplacesEachMaximalSubpart) {
  EXPECT_EQ(to_valid_utf8("ok \u00e9"), "ok \u00e9");
  // The literal is split because a hex escape takes in all hex digits that follow, so "\x80A"
  // would be read as one escape. E2 80 becomes one replacement, C0 AF two, and the cut F0 9F 98
  // one.
  EXPECT_EQ(to_valid_utf8("\xe2\x80"
                          "A\xc0\xaf"
                          "b\xf0\x9f\x98"),
            "\uFFFDA\uFFFD\uFFFDb\uFFFD");
}

TEST(Utf8Encode, RoundTripsAndRefusesNonCharacters) {
  // These are the values on both sides of each change in encoded length, such as 0x7FF with two
  // bytes and 0x800 with three, and the last code point.
  for (char32_t cp : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                      char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out;
    append_utf8(out, cp);
    // Comparing with out.size() also proves that decoding consumed all the bytes written.
    EXPECT_EQ(decode_utf8_char(out, 0), good(cp, out.size())) << static_cast<std::uint32_t>(cp);
  }
  // Both ends of the surrogate range and the first value past Unicode are written as U+FFFD, not
  // dropped.
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    append_utf8(out, cp);
    EXPECT_EQ(out, "\uFFFD");
  }
}

TEST(Utf8Cut, CutsOnBoundaries) {
  const std::string text = "ab\u20ac";  // a b then 3 bytes
  EXPECT_EQ(cut_at_char_boundary(text, 5), text);
  // Offset 4 falls inside the euro sign, which takes bytes 2 to 4, so the cut moves back to 2.
  EXPECT_EQ(cut_at_char_boundary(text, 4), "ab");
  EXPECT_EQ(cut_at_char_boundary(text, 2), "ab");
  EXPECT_EQ(cut_at_char_boundary(text, 0), "");
}

TEST(WhiteSpace, TheUnicodeSet) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                      0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(cp)) << static_cast<std::uint32_t>(cp);
  }
  // Several of these border on members of the set, such as 0x08 and 0x0E around 0x09 to 0x0D, or
  // 0x200B after 0x200A.
  for (char32_t cp : {0x08, 0x0E, 0x1F, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(is_white_space(cp)) << static_cast<std::uint32_t>(cp);
  }
}

TEST(WhiteSpace, TrimsBothEndsOnly) {
  EXPECT_EQ(trim_white_space("\u3000\u2029 a \u00a0b\r\n\u205f"), "a \u00a0b");
  EXPECT_EQ(trim_white_space("\u200b"), "\u200b");       // zero-width space is not White_Space
  // E3 80 is the start of U+3000, which would be trimmed if its last byte were there.
  EXPECT_EQ(trim_white_space(" \xe3\x80"), "\xe3\x80");  // a cut character is kept
  EXPECT_EQ(trim_white_space(" \t"), "");
  EXPECT_EQ(trim_white_space_start(" a "), "a ");
  EXPECT_EQ(trim_white_space_end(" a\u00a0"), " a");
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  // The bytes of É stay as they are. Its second byte differs from that of é by 0x20, just like an
  // ASCII case pair, so folding must test for letters and not merely flip that bit.
  EXPECT_EQ(to_ascii_lower("MiXed-09 \xc3\x89"), "mixed-09 \xc3\x89");
  EXPECT_EQ(to_ascii_upper("MiXed-09 \xc3\xa9"), "MIXED-09 \xc3\xa9");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("abc", "abd"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));  // É and é differ outside ASCII
  EXPECT_FALSE(ascii_iequals("@", "`"));                // 0x40 and 0x60 differ only in the case bit
}

}  // namespace
}  // namespace larkspine::mail
