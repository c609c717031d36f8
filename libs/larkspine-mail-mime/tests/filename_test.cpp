/*
 * Feeds raw attachment names to safe_attachment_filename and checks the name it returns, the
 * findings in their exact order, and the suspicious and changed flags. A table run through a
 * parameterised fixture covers paths, blanks, controls and device names; separate tests cover an
 * absent name, the length limits and the mode in which a backslash is no separator. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "larkspine/mail/mime/filename.hpp"

namespace larkspine::mail::mime {
namespace {

using F = FileNameFinding;

struct Case {
  std::string input;
  std::string name;
  // Compared as a sequence, so a row also fixes the order in which findings are reported: the two
  // rows mixing U+200B and 0x01 differ in just that.
  std::vector<F> findings;
  bool suspicious;
};

// GoogleTest finds this by argument-dependent lookup and names a failing row by its quoted input
// instead of dumping the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.input)); }

class SafeFileNameTable : public ::testing::TestWithParam<Case> {};

TEST_P(SafeFileNameTable, NameAndFindings) {
  const Case& c = GetParam();
  const SafeFileName result = safe_attachment_filename(std::string_view(c.input));
  EXPECT_EQ(result.name, c.name);
  EXPECT_EQ(result.findings, c.findings);
  EXPECT_EQ(result.suspicious, c.suspicious);
  // The expected flag is derived from the row: a name counts as changed exactly when the output
  // differs from the input.
  EXPECT_EQ(result.changed, c.name != c.input);
  EXPECT_EQ(result.raw_name, c.input);
}

// "C:doc.txt" is reported as absolute yet keeps its prefix, since no separator follows. "." is a
// dot segment and suspicious, while "..." is trimmed to nothing and is not. The name with 190
// blanks has 10 + 190 + 4 = 204 bytes but no Truncated finding, so blanks are folded before the
// length is measured.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeFileNameTable,
    ::testing::Values(
        Case{"report.pdf", "report.pdf", {}, false}, Case{"", "attachment", {F::EmptyName}, false},
        Case{"../../etc/passwd", "passwd", {F::PathSeparator, F::DotSegment}, true},
        Case{"C:\\Users\\x\\doc.txt", "doc.txt", {F::AbsolutePath, F::PathSeparator}, true},
        Case{"/etc/shadow", "shadow", {F::AbsolutePath, F::PathSeparator}, true},
        Case{"C:doc.txt", "C:doc.txt", {F::AbsolutePath}, true},
        Case{"dir/", "attachment", {F::PathSeparator, F::EmptyName}, true},
        Case{"a/..", "attachment", {F::PathSeparator, F::DotSegment, F::EmptyName}, true},
        Case{".", "attachment", {F::DotSegment, F::EmptyName}, true},
        Case{"...", "attachment", {F::TrimmedEnds, F::EmptyName}, false},
        Case{"invoice.pdf. . ", "invoice.pdf", {F::TrimmedEnds}, false},
        Case{"\u3000lead.txt", "lead.txt", {F::TrimmedEnds}, false},
        Case{"trail.txt\u3000", "trail.txt\u3000", {}, false},
        Case{"evil\u202Efdp.exe", "evilfdp.exe", {F::InvisibleCharacter}, true},
        Case{"a\tb\nc.txt", "abc.txt", {F::ControlCharacter}, true},
        Case{"x\u200By\x01z", "xyz", {F::InvisibleCharacter, F::ControlCharacter}, true},
        Case{"x\x01y\u200Bz", "xyz", {F::ControlCharacter, F::InvisibleCharacter}, true},
        Case{"CON", "_CON", {F::ReservedDeviceName}, true}, Case{"con.txt", "_con.txt", {F::ReservedDeviceName}, true},
        Case{"Lpt1.tar.gz", "_Lpt1.tar.gz", {F::ReservedDeviceName}, true},
        Case{"nul", "_nul", {F::ReservedDeviceName}, true}, Case{"com0", "com0", {}, false},
        Case{"lpt10", "lpt10", {}, false}, Case{"console.txt", "console.txt", {}, false},
        Case{"a.con", "a.con", {}, false},
        // A run of blanks hides the real extension: one blank stays, and it is reported.
        Case{"report.pdf" + std::string(190, ' ') + ".exe", "report.pdf .exe", {F::InvisibleCharacter}, true},
        Case{"a\u00a0\u00a0\u3000b.txt", "a b.txt", {F::InvisibleCharacter}, true},
        Case{"a \u200B b.txt", "a b.txt", {F::InvisibleCharacter}, true},
        Case{"two words.txt", "two words.txt", {}, false}, Case{"no\u00a0break.txt", "no\u00a0break.txt", {}, false}));

// An absent name is told apart from an empty one: it gives MissingName and no raw_name, where ""
// in the table gives EmptyName and a raw_name that is empty.
TEST(SafeFileName, NoInputIsTheDefaultName) {
  const SafeFileName result = safe_attachment_filename(std::nullopt);
  EXPECT_EQ(result.name, "attachment");
  EXPECT_EQ(result.findings, std::vector<F>{F::MissingName});
  EXPECT_FALSE(result.raw_name.has_value());
  EXPECT_FALSE(result.suspicious);
  EXPECT_TRUE(result.changed);
}

TEST(SafeFileName, LongNamesKeepAShortExtension) {
  struct Row {
    std::string input;
    std::string expected;
  };
  const std::string x300(300, 'x');
  // With a short extension the stem gives way: 296 + 4 bytes become 196 + 4 = 200. Without one the
  // cut leaves 199 bytes, although a name of exactly 200 passes whole.
  const Row rows[] = {
      {x300.substr(0, 296) + ".pdf", x300.substr(0, 196) + ".pdf"},
      {x300, x300.substr(0, 199)},
      {x300.substr(0, 200), x300.substr(0, 200)},
      // A 17-byte extension is cut like a name without one.
      {x300.substr(0, 250) + "." + std::string(17, 'e'), x300.substr(0, 199)},
  };
  for (const Row& row : rows) {
    const SafeFileName result = safe_attachment_filename(std::string_view(row.input));
    EXPECT_EQ(result.name, row.expected);
    // A finding appears just for the rows over 200 bytes.
    EXPECT_EQ(result.findings.empty(), row.input.size() <= 200);
  }
}

// The input has 198 + 10 * 2 = 218 bytes and no extension, so it is due to be cut at 199.
TEST(SafeFileName, CutMovesBackToACharacterStart) {
  std::string input(198, 'a');
  for (int i = 0; i < 10; ++i) input += "\u00e9";  // two bytes each
  const SafeFileName result = safe_attachment_filename(std::string_view(input));
  EXPECT_EQ(result.name, std::string(198, 'a'));  // 199 would split the first é
  EXPECT_EQ(result.findings, std::vector<F>{F::Truncated});
}

// Were the slashes read, the last component would be empty and PathSeparator reported. The raw
// name still holds all 1024 + 976 = 2000 bytes.
TEST(SafeFileName, OnlyTheFirst1024CharactersAreLookedAt) {
  std::string input(1024, 'a');
  input += std::string(976, '/');  // separators past the limit are never seen
  const SafeFileName result = safe_attachment_filename(std::string_view(input));
  EXPECT_EQ(result.findings, std::vector<F>{F::Truncated});
  EXPECT_EQ(result.name, std::string(199, 'a'));
  EXPECT_EQ(result.raw_name->size(), 2000u);
}

// A local file's name may hold a backslash: with only "/" as the separator
// it stays, and every other rule still holds.
TEST(SafeFileName, BackslashIsACharacterOfALocalName) {
  // In "dir/a\..\b.txt" the ".." stands between backslashes and is no segment of its own, so
  // DotSegment is not reported. Device names are still matched on the part before the first dot.
  const struct {
    std::string input, name;
    std::vector<F> findings;
  } cases[] = {
      {"back\\slash.pdf", "back\\slash.pdf", {}},         {"\\lead.txt", "\\lead.txt", {}},
      {"C:\\x.txt", "C:\\x.txt", {F::AbsolutePath}},      {"dir/a\\..\\b.txt", "a\\..\\b.txt", {F::PathSeparator}},
      {"con.a\\b", "_con.a\\b", {F::ReservedDeviceName}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const SafeFileName result = safe_attachment_filename(std::string_view(c.input), PathSeparators::SlashOnly);
    EXPECT_EQ(result.name, c.name);
    EXPECT_EQ(result.findings, c.findings);
  }
  // Without the second argument the backslash separates again, and the same input loses its first
  // half.
  EXPECT_EQ(safe_attachment_filename(std::string_view("back\\slash.pdf")).name, "slash.pdf");
}

}  // namespace
}  // namespace larkspine::mail::mime
