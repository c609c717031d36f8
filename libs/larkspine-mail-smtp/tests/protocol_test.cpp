#include "transport/protocol.hpp"

#include <gtest/gtest.h>

namespace larkspine::mail::smtp::detail {
namespace {

std::optional<SmtpReply> assemble(const std::vector<std::string>& lines) {
  ReplyAssembler assembler;
  for (const auto& line : lines) {
    switch (assembler.add_line(line)) {
      case ReplyAssembler::Step::Complete:
        return assembler.take();
      case ReplyAssembler::Step::Malformed:
        return std::nullopt;
      case ReplyAssembler::Step::NeedMore:
        break;
    }
  }
  return std::nullopt;
}

TEST(Reply, Assembly) {
  const auto multi = assemble({"250-smtp.example.org\r\n", "250-SIZE 1000\r\n", "250 AUTH PLAIN\r\n"});
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->code, 250);
  EXPECT_EQ(multi->lines, (std::vector<std::string>{"smtp.example.org", "SIZE 1000", "AUTH PLAIN"}));

  const auto enhanced = assemble({"550 5.1.1 no such user\r\n"});
  ASSERT_TRUE(enhanced);
  EXPECT_EQ(enhanced->enhanced_code, "5.1.1");
  EXPECT_EQ(enhanced->text, "5.1.1 no such user");
  EXPECT_EQ(assemble({"250\r\n"})->code, 250);

  EXPECT_FALSE(assemble({"250-first\r\n", "251 second\r\n"}));  // codes differ
  EXPECT_FALSE(assemble({"25 short\r\n"}));
  EXPECT_FALSE(assemble({"2500 nope\r\n"}));
  EXPECT_FALSE(assemble({"HTTP/1.1 400\r\n"}));
  EXPECT_FALSE(assemble({"150 one-digit class\r\n"}));
}

TEST(Reply, EnhancedCodes) {
  EXPECT_EQ(enhanced_status_code("5.7.11 Encryption required"), "5.7.11");
  EXPECT_EQ(enhanced_status_code("2.0.0"), "2.0.0");
  EXPECT_EQ(enhanced_status_code("5.7.1234 too long"), std::nullopt);
  EXPECT_EQ(enhanced_status_code("3.0.0 bad class"), std::nullopt);
  EXPECT_EQ(enhanced_status_code("5.3.4x"), std::nullopt);
  EXPECT_EQ(enhanced_status_code("queued as 5.3.4"), std::nullopt);
}

TEST(Reply, EhloCapabilities) {
  const auto reply = assemble({"250-mail.example.org greets [127.0.0.1]\r\n", "250-starttls\r\n", "250-AUTH=LOGIN\r\n",
                               "250-AUTH plain cram-md5\r\n", "250 SIZE 35882577\r\n"});
  ASSERT_TRUE(reply);
  const auto caps = parse_ehlo(*reply);
  EXPECT_TRUE(caps.starttls);
  EXPECT_EQ(caps.auth_mechanisms, (std::vector<std::string>{"LOGIN", "PLAIN", "CRAM-MD5"}));
  EXPECT_EQ(caps.size, 35882577u);
  EXPECT_FALSE(caps.smtputf8);
  const auto international =
      parse_ehlo(*assemble({"250-mail.example.org\r\n", "250-8bitmime\r\n", "250 SMTPUTF8\r\n"}));
  EXPECT_TRUE(international.smtputf8);
  EXPECT_TRUE(international.eight_bit_mime);

  // The greeting line is a name, not a capability; SIZE without a number is no limit.
  const auto plain = parse_ehlo(*assemble({"250-STARTTLS\r\n", "250 SIZE\r\n"}));
  EXPECT_FALSE(plain.starttls);
  EXPECT_EQ(plain.size, 0u);
}

TEST(DotStuffing, LineEndsAndFinalDot) {
  const struct {
    std::string input;
    std::string wire;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},  // ends in CRLF: no extra empty line
      {"a\r\nb", "a\r\nb\r\n.\r\n"},      // no final CRLF: one is added
      {".\r\n", "..\r\n.\r\n"},           // a lone dot line is doubled
      {"x\r\n.hidden\r\n..two\r\n", "x\r\n..hidden\r\n...two\r\n.\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},         // bare LF becomes CRLF
      {"a\rb", "a\r\nb\r\n.\r\n"},           // bare CR becomes CRLF
      {"a\n.\nb", "a\r\n..\r\nb\r\n.\r\n"},  // bare-LF smuggling of an end marker
      {"a\r\n.\rMAIL FROM", "a\r\n..\r\nMAIL FROM\r\n.\r\n"},
      {"\r\n\r\n", "\r\n\r\n.\r\n"},
      {"a.b\r\n", "a.b\r\n.\r\n"},  // only a dot at line start
  };
  for (const auto& c : cases) {
    DotStuffer whole;
    std::string out;
    whole.feed(c.input, out);
    whole.finish(out);
    EXPECT_EQ(out, c.wire) << c.input;
    // Fed one byte at a time, the result is the same (chunk edges mid CR LF).
    DotStuffer bytewise;
    std::string pieces;
    for (const char ch : c.input) {
      bytewise.feed(std::string_view(&ch, 1), pieces);
    }
    bytewise.finish(pieces);
    EXPECT_EQ(pieces, c.wire) << c.input;
  }
}

}  // namespace
}  // namespace larkspine::mail::smtp::detail
