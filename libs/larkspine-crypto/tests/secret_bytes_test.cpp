/*
 * Checks how the secret holders behave when copied, moved, wiped and turned into hex. The tests
 * look past the public contents where it matters: at the kernel's flags for the memory behind a
 * buffer, and at the bytes a moved-from string leaves behind. Several read an object after moving
 * from it on purpose, because its emptied state is part of what is checked.
 */
#include "larkspine/crypto/secret_bytes.hpp"
#include "larkspine/crypto/secret_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "test_util.hpp"

namespace larkspine::crypto {
namespace {

TEST(SecretBytes, MoveLeavesSourceEmptyAndCloneIsIndependent) {
  SecretBytes original = SecretBytes::from_string("s3cret");
  SecretBytes copy = original.clone();
  // Writing to the clone first makes the next check fail if both shared one buffer.
  copy.data()[0] = 'S';
  EXPECT_EQ(original.as_string_view(), "s3cret");
  SecretBytes moved = std::move(original);
  EXPECT_EQ(moved.as_string_view(), "s3cret");
  EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_EQ(SecretBytes(4).as_string_view(), std::string_view("\0\0\0\0", 4));
}

// The VmFlags of the mapping that holds `address`, as /proc/self/smaps lists them.
std::string mapping_flags(const void* address) {
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    // Only a mapping's header line starts with "start-end" in hex. A line such as "AnonHugePages:"
    // yields the hex digit A, but then "n" where the dash should be.
    if (range >> std::hex >> start >> dash >> end && dash == '-') {
      // The end address is exclusive. The result holds for the attribute lines that follow, until
      // the next header.
      inside = start <= where && where < end;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return {};
}

TEST(SecretBytes, BufferIsLeftOutOfCoreDumps) {
  const SecretBytes password = SecretBytes::from_string("correct horse battery staple");
  const std::string flags = mapping_flags(password.data());
  ASSERT_FALSE(flags.empty()) << "no mapping holds the buffer";
  // "dd": do not dump the area.
  EXPECT_NE((flags + " ").find(" dd "), std::string::npos) << flags;
  // Small buffers share pages, large ones have their own; both are excluded,
  // and a reused small buffer is handed out zeroed when asked for.
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{64}, std::size_t{4096}, std::size_t{4097}, std::size_t{300'000}}) {
    const SecretBytes zeroed(size);
    // The added space lets " dd " match even when it is the last flag on the line.
    EXPECT_NE((mapping_flags(zeroed.data()) + " ").find(" dd "), std::string::npos) << size;
    EXPECT_EQ(zeroed.as_string_view(), std::string(size, '\0')) << size;
  }
}

TEST(SecretKey, MovedFromKeyIsZeroed) {
  SecretKey key = SecretKey::random();
  // Taken before the move, since the source no longer holds the key afterwards.
  const std::string hex = testing::to_hex(key.view());
  SecretKey moved = std::move(key);
  EXPECT_EQ(testing::to_hex(moved.view()), hex);
  EXPECT_EQ(testing::to_hex(key.view()), std::string(64, '0'));  // NOLINT(bugprone-use-after-move)
}

TEST(SecretText, CopiesAreIndependentAndMovesEmptyTheSource) {
  SecretText original("correct horse");
  SecretText copy = original;
  EXPECT_EQ(copy.view(), "correct horse");
  SecretText moved = std::move(original);
  EXPECT_EQ(moved.view(), "correct horse");
  EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): checked on purpose
  copy = SecretText(std::string_view("other"));
  EXPECT_EQ(copy.view(), "other");
  EXPECT_EQ(moved.view(), "correct horse");
}

TEST(SecretText, TakingAStringOverWipesWhatTheSourceKept) {
  // A short text lives in the string's inline buffer, which a move copies
  // from and leaves as it was.
  std::string source = "hunter2";
  // Kept from before the move. The string object stays alive, so its inline buffer can still be
  // read through this pointer.
  const char* inline_buffer = source.data();
  SecretText secret(std::move(source));
  EXPECT_EQ(secret.view(), "hunter2");
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): checked on purpose
  // Had the string switched buffers, the zero check below would look at the wrong memory, so the
  // test stops here.
  ASSERT_EQ(source.data(), inline_buffer);
  EXPECT_EQ(std::string_view(inline_buffer, 7), std::string_view("\0\0\0\0\0\0\0", 7));
}

TEST(Wipe, StringsAndVectorsAreEmptiedAndFreed) {
  std::string text(100, 'x');
  // Shrinking keeps the capacity, so the allocation is still the large one when wipe gets it.
  text.resize(3);
  wipe(text);
  EXPECT_TRUE(text.empty());
  // An empty string may still report its inline capacity, so the check is for less than 100 and
  // not for zero as with the vector.
  EXPECT_LT(text.capacity(), 100u);
  std::vector<std::uint8_t> bytes(64, 0xAB);
  wipe(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(bytes.capacity(), 0u);
}

TEST(KeyHex, RoundTripAndRefusals) {
  const SecretKey key = SecretKey::random();
  const SecretBytes hex = hex_encode_secret(key.view());
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.as_string_view(), testing::to_hex(key.view()));
  auto back = key_from_hex(hex.as_string_view());
  ASSERT_TRUE(back);
  EXPECT_EQ(testing::to_hex(back->view()), testing::to_hex(key.view()));

  // Upper-case digits are accepted too, though encoding writes lower case.
  std::string upper(hex.as_string_view());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(key_from_hex(upper));
  std::string bad_digit(hex.as_string_view());
  bad_digit[10] = 'g';
  // One digit short, one digit over, a letter just past "f", and blanks of the right length.
  for (const std::string& text : {std::string(hex.as_string_view().substr(0, 63)),
                                  std::string(hex.as_string_view()) + "0", bad_digit, std::string(64, ' ')}) {
    EXPECT_FALSE(key_from_hex(text)) << text;
  }
}

}  // namespace
}  // namespace larkspine::crypto
