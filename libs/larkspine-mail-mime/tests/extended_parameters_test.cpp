// RFC 2231 parameters of Content-Type and Content-Disposition: sections
// gathered in any order, and a header of many parameters read within its bound.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "larkspine/mail/mime/parse.hpp"
#include "parse/encoded_words.hpp"

namespace larkspine::mail::mime {
namespace {

// "%93" and "%94" are quotes in windows-1252, which the table reads for an
// iso-8859-1 label, and controls to the library: the rewrite shows.
const std::string kQuoted = "%E2%80%9C";
const std::string kUnquoted = "%E2%80%9D";

// Section 0 alone carries the "*=" form with the charset and the others a plain "=", so a count of
// 2 gives "attachment; filename*1=x1; filename*0*=utf-8''x0".
std::string sections_in_reverse(int count) {
  std::string value = "attachment";
  // The test runs before the decrement, so the body sees count - 1 down to 0, and a count of 0
  // adds no section.
  for (int i = count; i-- > 0;) {
    value += "; filename*" + std::to_string(i) + (i == 0 ? "*=utf-8''" : "=") + "x" + std::to_string(i);
  }
  return value;
}

// The value the sections must join to, in rising order whatever order they were written in: a
// count of 3 gives "x0x1x2".
std::string joined_sections(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "x" + std::to_string(i);
  return out;
}

TEST(ExtendedParameters, SectionsAreGatheredInAnyOrder) {
  struct Row {
    const char* what;
    std::string value;
    // Empty where the function must return no rewritten value at all, as for a section number
    // given twice.
    std::optional<std::string> rewritten;
  };
  // In the interleaved row filename has sections 0, 2, 1 and size 1, 0; sorted by number they join
  // to "%93a" "%94b" "c.txt" and to "12", each parameter taking the charset of its own section 0.
  const Row rows[] = {
      {"the first section last", "attachment; filename*1*=%94.txt; filename*0*=iso-8859-1''%93a",
       "attachment; filename*=utf-8''" + kQuoted + "a" + kUnquoted + ".txt"},
      {"two names interleaved",
       "attachment; filename*0*=iso-8859-1''%93a; size*1=2; filename*2=c.txt; size*0*=utf-8''1; filename*1*=%94b",
       "attachment; filename*=utf-8''" + kQuoted + "a" + kUnquoted + "bc.txt; size*=utf-8''12"},
      {"names in either case", "attachment; FileName*1*=%94; filename*0*=iso-8859-1''%93",
       "attachment; filename*=utf-8''" + kQuoted + kUnquoted},
      {"a hundred sections in reverse", sections_in_reverse(100),
       "attachment; filename*=utf-8''" + joined_sections(100)},
      {"a section number repeated", "attachment; filename*0*=iso-8859-1''%93; filename*0*=iso-8859-1''%94",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(parse::extended_parameters_in_utf8(row.value), row.rewritten);
  }
}

// Parameters past the bound stay as written; name and filename are rewritten
// wherever they stand.
TEST(ExtendedParameters, RewrittenUpToTheBound) {
  std::string value = "attachment", rewritten = "attachment";
  for (std::size_t i = 0; i < parse::kMaxRewrittenParameters + 2; ++i) {
    const std::string name = "; p" + std::to_string(i) + "*=";
    value += name + "iso-8859-1''%93";
    // The last index rewritten is the bound less one; the two parameters after it keep their
    // iso-8859-1 form.
    rewritten += name + (i < parse::kMaxRewrittenParameters ? "utf-8''" + kQuoted : "iso-8859-1''%93");
  }
  value += "; filename*=iso-8859-1''%93a%94.txt";
  rewritten += "; filename*=utf-8''" + kQuoted + "a" + kUnquoted + ".txt";
  EXPECT_EQ(parse::extended_parameters_in_utf8(value), rewritten);
}

// A header of thousands of parameters, folded as senders fold.
std::string many_parameters(std::string_view written, int count) {
  std::string out;
  // Every fiftieth parameter starts a new folded line. With 4000 of them on one line the field
  // would run past 80,000 bytes and meet the header line limit instead of the parameter bound.
  for (int i = 0; i < count; ++i) out += (i % 50 == 0 ? ";\n p" : "; p") + std::to_string(i) + std::string(written);
  return out;
}

TEST(ExtendedParameters, ManyParametersKeepTheFileName) {
  const std::string many = many_parameters("*=iso-8859-1''x", 4000);
  const std::string nuls = many_parameters("*=utf-8''%00", 4000);
  struct Row {
    const char* what;
    std::string fields;
    std::string name;
  };
  // The second row has no Content-Disposition, so the file name has to come from the name
  // parameter of Content-Type. In the third an escaped NUL drops out of the name and does not end
  // it at "report.pdf".
  const Row rows[] = {
      {"sections on either side of them",
       "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename*1*=%94.txt" + many +
           "; filename*0*=iso-8859-1''%93a",
       "\u201ca\u201d.txt"},
      {"a name after them", "Content-Type: application/octet-stream" + many + "; name*=iso-8859-1''%93n%94.bin",
       "\u201cn\u201d.bin"},
      {"escaped NULs in all of them",
       "Content-Type: application/octet-stream\nContent-Disposition: attachment" + nuls +
           "; filename*=utf-8''report.pdf%00.exe",
       "report.pdf.exe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto m = parse_message("From: a@b.example\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nbody\n--b\n" +
                           row.fields + "\n\nAAAA\n--b--\n");
    ASSERT_TRUE(m.has_value());
    // The first part is plain text and becomes the body, which leaves one attachment; the
    // assertion guards the index below.
    ASSERT_EQ(m->attachments.size(), 1u);
    EXPECT_EQ(m->attachments[0].filename.name, row.name);
  }
}

}  // namespace
}  // namespace larkspine::mail::mime
