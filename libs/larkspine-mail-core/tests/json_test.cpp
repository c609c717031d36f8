/*
 * Checks the strict JSON layer in both directions. Text goes through parse_strict, which returns a
 * value or an error text; ObjectReader, read_int and read_enum then turn values into record
 * fields, integers and enum indices, and the writers turn values back into text. Several error
 * texts are compared in full, so rewording one in the library breaks tests here. The tests share
 * only kFields and can run in any order.
 */
#include "larkspine/mail/core/json.hpp"

#include <gtest/gtest.h>

#include <array>

namespace larkspine::mail::json {
namespace {

// The order matters: the array form of a record is read by position, so index 2 is `ct`, while the
// object form looks fields up by name.
constexpr std::array<std::string_view, 3> kFields{"v", "n", "ct"};

TEST(JsonParse, RefusesWithoutQuotingTheInput) {
  const struct {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"o":{"secret":1,"secret":2}})", "duplicate field `secret`"},
      {R"({"a":1} x)", "invalid JSON at byte"},
      {R"({"a":"hunter2)", "invalid JSON at byte"},
      {"\"\xff\"", "invalid JSON at byte"},
      {"{\"a\":1} // c", "invalid JSON at byte"},
      {"", "invalid JSON at byte"},
      {"[1.5e380]", "number out of range"},
      {"\xEF\xBB\xBF{\"a\":1}", "invalid JSON at byte 1"},
  };
  // The unterminated `hunter2` string shows that a value from the input does not reach the error
  // text. Only the name of a duplicate field is repeated there.
  for (const auto& c : cases) {
    const auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("hunter2"), std::string::npos);
  }
  // A NUL byte does not end the text: what follows it is still checked.
  const auto after_nul = parse_strict(std::string_view("{\"a\":1}\0 x", 10));
  // The object takes bytes 1 to 7, so the NUL is byte 8, counted from one. The explicit length of
  // 10 is needed because a view made from the bare literal would end at the NUL and hide the rest.
  ASSERT_FALSE(after_nul);
  EXPECT_EQ(after_nul.error(), "invalid JSON at byte 8");
  // Same names in sibling objects are fine; white space around the value too.
  EXPECT_TRUE(parse_strict(" \n{\"a\":{\"k\":1},\"b\":{\"k\":2}}\t\r\n"));
}

TEST(JsonParse, BoundsNesting) {
  // Alternates arrays and objects so that both kinds count towards the depth: nested(3) gives
  // [{"k":[1]}].
  const auto nested = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += "1";
    // Closes in reverse order, choosing by the same parity as the opening loop. Testing before the
    // decrement lets the unsigned index reach 0 and stop there.
    for (std::size_t i = levels; i-- > 0;) text += i % 2 ? "}" : "]";
    return text;
  };
  // The limit is inclusive: 128 levels pass and the next one is refused.
  EXPECT_TRUE(parse_strict(nested(128)));
  const auto too_deep = parse_strict(nested(129));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "invalid JSON: nesting deeper than 128 levels");
  // Deep enough to overflow the stack when an accepted value is copied.
  EXPECT_FALSE(parse_strict(std::string(1'000'000, '[') + std::string(1'000'000, ']')));
}

TEST(JsonParse, BoundsTheMembersOfEachObjectWhenAsked) {
  // The bound is inclusive too, so two members pass and a third is refused.
  const ParseLimits two{.max_object_members = 2};
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"b":2,"c":3})", false},
      // Each object counts its own members; arrays are not bounded.
      {R"({"a":{"x":1,"y":2},"b":{"x":1,"y":2}})", true},
      {R"({"a":{"x":1,"y":2,"z":3}})", false},
      {R"([1,2,3,4,5,{"a":1},{"a":1},{"a":1}])", true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_strict(c.text, two);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
    if (!c.accepted) {
      EXPECT_EQ(parsed.error(), "invalid JSON: an object with more than 2 members") << c.text;
    }
  }
  // A duplicate is still named as such within the bound.
  EXPECT_EQ(parse_strict(R"({"a":1,"a":2})", two).error(), "duplicate field `a`");
  EXPECT_TRUE(parse_strict(R"({"a":1,"b":2,"c":3})")) << "unbounded without limits";
}

TEST(JsonRecord, ObjectAndArrayForms) {
  // The fields come in another order than in kFields, with an unknown `extra` among them; neither
  // keeps the object form from opening.
  const auto object = parse_strict(R"({"ct":"c","extra":[1,{"x":2}],"v":1,"n":"nonce"})");
  ASSERT_TRUE(object);
  auto reader = ObjectReader::open(*object, kFields, "SealedBlob");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->required_uint<std::uint8_t>("v"), 1u);
  EXPECT_EQ(reader->required_string("n"), "nonce");

  const auto array = parse_strict(R"([1,"nonce","c"])");
  ASSERT_TRUE(array);
  reader = ObjectReader::open(*array, kFields, "SealedBlob");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->required_string("ct"), "c");

  // The array form has no names to tell which element is absent, so a wrong length is refused on
  // opening, before any field is read.
  const auto short_array = parse_strict(R"([1,"nonce"])");
  EXPECT_EQ(ObjectReader::open(*short_array, kFields, "SealedBlob").error(),
            "invalid length 2, expected struct SealedBlob with 3 elements");
  EXPECT_EQ(ObjectReader::open(Json("x"), kFields, "SealedBlob").error(),
            "invalid type: string, expected struct SealedBlob");

  // An object with absent fields still opens. The field read decides: a required one gives an
  // error, an optional one succeeds and holds nullopt.
  const auto missing = parse_strict(R"({"v":1})");
  reader = ObjectReader::open(*missing, kFields, "SealedBlob");
  EXPECT_EQ(reader->required_string("n").error(), "missing field `n`");
  EXPECT_EQ(reader->optional_string("n").value(), std::nullopt);
}

TEST(JsonRecord, IntegersMustBeExactAndInRange) {
  const struct {
    const char* value;
    bool ok;
  } cases[] = {{"65535", true}, {"0", true},    {"65536", false}, {"-1", false},
               {"1.0", false},  {"1e2", false}, {"\"7\"", false}, {"18446744073709551616", false}};
  // Numbers with a fraction or an exponent are refused even when their value is whole, as with 1.0
  // and 1e2. The last case is 2^64, one more than an unsigned 64-bit integer can hold.
  for (const auto& c : cases) {
    const auto value = parse_strict(c.value);
    // Each text must parse, so that a refusal below comes from read_int and not from the parser.
    ASSERT_TRUE(value) << c.value;
    EXPECT_EQ(read_int<std::uint16_t>(*value).has_value(), c.ok) << c.value;
  }
  EXPECT_EQ(read_int<std::uint16_t>(Json(70000)).error(), "invalid value: integer out of range for u16");
  EXPECT_EQ(read_int<std::int64_t>(*parse_strict("-9223372036854775808")), INT64_MIN);
}

TEST(JsonRecord, EnumsByNameOrUnitObject) {
  constexpr std::array<std::string_view, 3> names{"Implicit", "StartTls", "Plain"};
  // The result is the position in `names`, so reordering that array changes what a caller gets.
  // Matching is case-sensitive, and the object form is accepted with null as its payload but not
  // with 1.
  EXPECT_EQ(read_enum(Json("StartTls"), names), 1u);
  EXPECT_EQ(read_enum(*parse_strict(R"({"Plain":null})"), names), 2u);
  EXPECT_EQ(read_enum(Json("starttls"), names).error(), "unknown variant");
  EXPECT_FALSE(read_enum(*parse_strict(R"({"Plain":1})"), names));
  EXPECT_FALSE(read_enum(Json(1), names));
}

TEST(JsonWrite, CompactOrderedAndEscaped) {
  Json value = Json::object();
  // `z` is set before `a` and must be written first: members keep insertion order. Control
  // characters are escaped, while the non-ASCII letter stays as raw UTF-8.
  value["z"] = "line\nbreak \"quoted\" \x01 \u00e9";
  value["a"] = 1;
  EXPECT_EQ(write_compact(value).value(), "{\"z\":\"line\\nbreak \\\"quoted\\\" \\u0001 \u00e9\",\"a\":1}");
  EXPECT_FALSE(write_compact(Json("\xff")));
  EXPECT_EQ(write_pretty(Json::object({{"k", true}})).value(), "{\n  \"k\": true\n}");
}

TEST(JsonWrite, AppendedStringsAreWrittenAsTheCompactWriterWritesThem) {
  std::string every_byte_below_0x80;
  for (int c = 0; c < 0x80; ++c) every_byte_below_0x80.push_back(static_cast<char>(c));
  // Escapes at every place of an eight-byte word, and runs across words.
  const std::string cases[] = {"", "plain text of some length, no escapes at all", every_byte_below_0x80,
                               "1234567\"", "12345678\n", "\u00e9t\u00e9 \u2014 \U0001F600\t",
                               std::string(1000, 'x') + "\x1f" + std::string(13, 'y')};
  // The digit cases put the escape on the last byte of the first word (index 7) and on the first
  // byte of the second (index 8). The leading bracket shows that append_string adds to what is
  // there.
  for (const std::string& text : cases) {
    std::string out = "[";
    ASSERT_TRUE(append_string(out, text)) << text;
    EXPECT_EQ(out, "[" + write_compact(Json(text)).value()) << text;
  }
  std::string out = "kept";
  // A refused string must leave the output as it was, with no opening quote or partial text
  // behind.
  EXPECT_FALSE(append_string(out, "bad \xff byte"));
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace larkspine::mail::json
