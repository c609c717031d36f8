// The sender as the message view shows it: one From field or a warning,
// comments that are no names, quoted local parts, names that read as addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspine/mail/mime/parse.hpp"

namespace larkspine::mail::mime {
namespace {

// Reduces each parsed address to its canonical_display and keeps the list order, so a whole
// address list can be compared with expected strings in one EXPECT_EQ. An empty list gives an
// empty vector, which is how the rows below say that no address was accepted.
std::vector<std::string> displays(const std::vector<MailboxAddress>& list) {
  std::vector<std::string> out;
  for (const MailboxAddress& a : list) out.push_back(a.canonical_display);
  return out;
}

// Closing sentence of the From note only; the Sender note ends differently because there the From
// stays usable. The rows wrap it in std::string, since two C strings can't be joined with +.
constexpr const char* kFromOutcome = "Which of them the sending server checked is not known, so no sender is shown.";

// A repeated field is harmless while its copies agree; once they differ, its addresses are dropped
// and a note says so. In the third row the count is 3 because the unparsable field counts too, yet
// the note lists only two addresses: ann occurs in two fields but is named once, and "not an
// address" yields nothing to name. Subject is looser: the first one wins, without a note.
TEST(ParseSender, FieldsThatMustBeSingle) {
  struct Row {
    std::string name, header;
    std::vector<std::string> from;
    // The Sender field's own address, not the sender finally chosen; that one is derived from this
    // and from in the loop.
    std::optional<std::string> sender;
    std::vector<std::string> notes;
    // Defaulted so that rows without a Subject can leave it out; they still check that none is
    // reported.
    std::optional<std::string> subject = std::nullopt;
  };
  const Row rows[] = {
      {"two From fields that differ: neither is the sender",
       "From: Bank <security@bank.example>\nFrom: attacker@evil.example\n",
       {},
       std::nullopt,
       {"This message has 2 From fields that differ (Bank <security@bank.example>, attacker@evil.example). " +
        std::string(kFromOutcome)}},
      {"the same From twice is one sender",
       "From: Ann <ann@example.org>\nFrom: Ann <ann@example.org>\n",
       {"Ann <ann@example.org>"},
       std::nullopt,
       {}},
      {"a second From without a usable address still differs",
       "From: ann@example.org\nFrom: not an address\nFrom: ann@example.org, bob@example.org\n",
       {},
       std::nullopt,
       {"This message has 3 From fields that differ (ann@example.org, bob@example.org). " + std::string(kFromOutcome)}},
      {"two Sender fields: the From stays, no sender is taken",
       "From: ann@example.org\nSender: desk@example.org\nsender: other@evil.example\n",
       {"ann@example.org"},
       std::nullopt,
       {"This message has 2 Sender fields that differ (desk@example.org, other@evil.example). None of them is taken "
        "as the sender."}},
      {"one From with two addresses is one field",
       "From: ann@example.org, bob@example.org\nSender: ann@example.org\n",
       {"ann@example.org", "bob@example.org"},
       "ann@example.org",
       {}},
      {"two Subject fields: the first",
       "From: a@b.example\nSubject: first\nSubject: second\n",
       {"a@b.example"},
       std::nullopt,
       {},
       "first"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The header already ends in a newline, so the one added here makes the blank line that
    // separates header from body.
    const std::string raw = row.header + "\nbody\n";
    // The header fields read alone follow the same rule as the whole parse.
    for (auto m : {parse_message(raw), parse_message_header(raw)}) {
      // ASSERT rather than EXPECT, because the lines below dereference m; a failure here ends the
      // whole test, including the remaining rows.
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(displays(m->from), row.from);
      EXPECT_EQ(m->sender ? std::optional(m->sender->canonical_display) : std::nullopt, row.sender);
      EXPECT_EQ(m->notes, row.notes);
      EXPECT_EQ(m->subject, row.subject);
      // The first From address wins, and the Sender field counts only when from is empty. With
      // "ann, bob" in one From, ann is expected.
      const auto sender = message_sender(*m);
      EXPECT_EQ(sender ? std::optional(sender->canonical_display) : std::nullopt,
                row.from.empty() ? row.sender : std::optional(row.from.front()));
    }
  }
}

TEST(ParseSender, WhatIsShownOfOneAddress) {
  // Each row feeds one raw address text to the parser and states the single display string it must
  // give.
  struct Row {
    std::string name, from;
    std::optional<std::string> shown;  // none: no sender
  };
  // The parser sees these texts after C++ unescaping: "\\)" arrives as a backslash and a
  // parenthesis, a quoted pair that doesn't close the comment. So "(a (b\) c) d)" goes to depth 2,
  // back to 1 at the parenthesis after c, and ends after d. The control character row is split
  // into two literals because "\x01b" would read as one hex escape. In the encoded names =40
  // stands for @, so the name has to be judged after decoding.
  const Row rows[] = {
      // Comments are no names.
      {"an address-shaped comment", "attacker@evil.example (security@bank.example)", "attacker@evil.example"},
      {"a trailing comment in the old style", "ann@example.org (Ann Smith)", "ann@example.org"},
      {"a comment inside a name", "Ann (the boss) <ann@example.org>", "Ann <ann@example.org>"},
      {"nested comments and quoted pairs", "(a (b\\) c) d) ann@example.org (x\\(y)", "ann@example.org"},
      {"an encoded word in a comment", "ann@example.org (=?utf-8?Q?security=40bank.example?=)", "ann@example.org"},
      {"a comment left open", "ann@example.org (security@bank.example", "ann@example.org"},
      {"parentheses inside a quoted name stay", "\"Ann (x)\" <ann@example.org>", "Ann (x) <ann@example.org>"},
      // A quoted local part is kept as it stands.
      {"a quoted local part holding an address", "\"security@bank.example\"@evil.example",
       "\"security@bank.example\"@evil.example"},
      {"a quoted local part with a blank, in brackets", "Ann <\"ann smith\"@example.org>",
       "Ann <\"ann smith\"@example.org>"},
      {"a quoted local part with an escaped quote", "\"a\\\"b\"@example.org", "\"a\\\"b\"@example.org"},
      {"a quoted local part before a refused domain", "\"ann\"@.example.org", std::nullopt},
      {"a quoted local part with a control",
       "\"a\x01"
       "b\"@example.org",
       std::nullopt},
      // Characters that reorder or hide text: no sender rather than a disguised one.
      {"a right-to-left override in a quoted local part", "\"\u202Eelpmaxe.knab\"@evil.example", std::nullopt},
      {"a right-to-left override in an address", "\u202Eelpmaxe.knab@evil.example", std::nullopt},
      {"a zero-width space in a domain", "ann@exa\u200Bmple.org", std::nullopt},
      // A name that reads as an address is not shown.
      {"a name holding an address in brackets", "\"Bank <security@bank.example>\" <attacker@evil.example>",
       "attacker@evil.example"},
      {"an encoded name holding an @", "=?utf-8?Q?security=40bank.example?= <attacker@evil.example>",
       "attacker@evil.example"},
      {"an encoded name with a fullwidth @", "=?utf-8?Q?security=EF=BC=A0bank.example?= <attacker@evil.example>",
       "attacker@evil.example"},
      {"an ordinary name", "Ann Example <ann@example.org>", "Ann Example <ann@example.org>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same text goes into From and To, so a rule applied to just one of the fields makes the
    // row fail.
    const std::string raw = "From: " + row.from + "\nTo: " + row.from + "\n\nbody\n";
    // No shown value means an empty list, not an entry with an empty or cleaned-up display.
    const std::vector<std::string> expected =
        row.shown ? std::vector<std::string>{*row.shown} : std::vector<std::string>{};
    // Both entry points must agree, so a change to address handling has to hold for the
    // header-only parse as well.
    for (auto m : {parse_message(raw), parse_message_header(raw)}) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(displays(m->from), expected);
      EXPECT_EQ(displays(m->to), expected);  // every address field alike
    }
  }
}

}  // namespace
}  // namespace larkspine::mail::mime
