/*
 * Pins down how mailbox addresses are displayed, normalized and compared, mostly through tables of
 * inputs and expected results. Together the tests fix one rule: outer blanks and one pair of angle
 * brackets are dropped, while letter case and content stay as written. Texts that fail the check
 * are refused rather than repaired.
 */
#include "larkspine/mail/core/address.hpp"

#include <gtest/gtest.h>

namespace larkspine::mail {
namespace {

TEST(MailboxAddress, CanonicalDisplay) {
  struct Case {
    std::optional<std::string> name;
    const char* local;
    const char* domain;
    const char* display;
  };
  // A missing name, an empty one and one made of blanks such as U+3000 all show the bare address.
  // " Ada " keeps its own blanks, hence two spaces before the bracket: its trailing one and the
  // separator. Fullwidth and look-alike signs such as U+FF20 and U+2039 hide the name just as '@'
  // and '<' do, whereas quotes, parentheses and '&' do not.
  const Case cases[] = {
      {"Ada Lovelace", "ada", "example.org", "Ada Lovelace <ada@example.org>"},
      {std::nullopt, "ada", "example.org", "ada@example.org"},
      {"", "ada", "example.org", "ada@example.org"},
      {" \t\u00a0\u2003\u3000", "ada", "example.org", "ada@example.org"},
      {" Ada ", "ada", "example.org", " Ada  <ada@example.org>"},
      {"Ada \"The Countess\"", "Ada.L", "Example.ORG", "Ada \"The Countess\" <Ada.L@Example.ORG>"},
      // A name that could pass for an address is not shown: the address is.
      {"Bank <security@bank.example>", "attacker", "evil.example", "attacker@evil.example"},
      {"security@bank.example", "attacker", "evil.example", "attacker@evil.example"},
      {"Bank >", "attacker", "evil.example", "attacker@evil.example"},
      {"security\uff20bank.example", "attacker", "evil.example", "attacker@evil.example"},
      {"Bank \u2039security\u203a", "attacker", "evil.example", "attacker@evil.example"},
      {"Bank \uff1csecurity\uff1e", "attacker", "evil.example", "attacker@evil.example"},
      {"Ann (at home) & co.", "ann", "example.org", "Ann (at home) & co. <ann@example.org>"},
  };
  for (const auto& c : cases) {
    const MailboxAddress address = new_mailbox_address(c.name, c.local, c.domain);
    EXPECT_EQ(address.canonical_display, c.display);
    // A name left out of the display is still stored, and a missing name stays distinct from an
    // empty one.
    EXPECT_EQ(address.display_name, c.name);  // kept untrimmed, blanks included
    EXPECT_EQ(address.local_part, c.local);
    EXPECT_EQ(address.domain, c.domain);
  }
}

TEST(NormalizeMailboxAddress, AcceptedFormsKeepCaseAndContent) {
  // The domain may end in one dot and may hold two dots in a row inside, and non-ASCII letters are
  // accepted on both sides of the '@'. The outer blanks include U+3000 and U+00A0, not just ASCII
  // ones.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"  <Ada@Example.ORG>\t", "Ada", "Example.ORG"},
      {"\u3000ada@example.org\u00a0", "ada", "example.org"},
      {"o'neil+tag@example.org.", "o'neil+tag", "example.org."},
      {"a:b@example..org", "a:b", "example..org"},
      {"jos\u00e9@\u4f8b\u3048.jp", "jos\u00e9", "\u4f8b\u3048.jp"},
  };
  for (const auto& [text, local, domain] : cases) {
    auto normalized = normalize_mailbox_address(text);
    // The fields are read through the optional next, so an empty result has to end the test here.
    ASSERT_TRUE(normalized) << text;
    EXPECT_EQ(normalized->local_part, local);
    EXPECT_EQ(normalized->domain, domain);
  }
}

TEST(NormalizeMailboxAddress, Refusals) {
  const std::vector<std::string> refused = {
      "",
      " \t ",
      "<>",
      "<",
      "< ada@example.org>",
      "ada@example.org>",
      "<<ada@example.org>>",  // the brackets come off once only
      "ada",
      "@example.org",
      "ada@",
      "a@b@example.org",
      "\"a@b\"@example.org",
      "ada smith@example.org",
      "ada@.example.org",
      "ada@example.org..",
      "ada@.",
      "ad\u00a0a@example.org",
      "ada@exa\u2028mple.org",
      "ada\u0085@example.org",
      "ada\x7f@example.org",
      std::string("ad\0a@example.org", 16),
      "ada,bob@example.org",
      "ada@[127.0.0.1]",
      "ada\\@example.org",
      "ada\xff@example.org",  // not UTF-8
  };
  for (const auto& text : refused) EXPECT_FALSE(normalize_mailbox_address(text)) << text;
}

TEST(NormalizeMailboxAddress, LengthLimitCountsBytes) {
  const std::string domain = "example.org";
  // 320 bytes less the '@' and the 11 bytes of the domain leave 308 for the local part.
  const std::string at_limit = std::string(320 - 1 - domain.size(), 'a') + "@" + domain;
  ASSERT_EQ(at_limit.size(), 320u);
  EXPECT_TRUE(normalize_mailbox_address(at_limit));
  // This text is 322 bytes long, so the limit must apply after the brackets come off.
  EXPECT_TRUE(normalize_mailbox_address("<" + at_limit + ">"));
  EXPECT_FALSE(normalize_mailbox_address("a" + at_limit));

  // 54 and 55 three-byte characters plus the '@' make 162 + 165 + 1 = 328 bytes. A limit counted
  // in characters would let this through.
  std::string wide;  // 110 characters, 328 bytes
  for (int i = 0; i < 54; ++i) wide += "\u20ac";
  wide += "@";
  for (int i = 0; i < 55; ++i) wide += "\u20ac";
  EXPECT_FALSE(normalize_mailbox_address(wide));
}

// One mailbox as the address check sees it: brackets and outer blanks aside,
// case and content kept; refused texts match only themselves.
TEST(SameMailboxAddress, ComparesWhatTheCheckReturns) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  constexpr Case cases[] = {
      {"bob@example.org", "bob@example.org", true},   {"bob@example.org", " <bob@example.org> ", true},
      {"bob@example.org", "Bob@example.org", false},  {"bob@example.org", "bob@Example.org", false},
      {"not an address", "not an address", true},     {"not an address", "not  an address", false},
      {"bob@example.org", "<bob@example.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_mailbox_address(c.a, c.b), c.same) << c.a << " / " << c.b;
    // The keys must agree with the direct comparison in each row, so that a lookup by key finds
    // the same mailboxes.
    EXPECT_EQ(mailbox_address_key(c.a) == mailbox_address_key(c.b), c.same) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace larkspine::mail
