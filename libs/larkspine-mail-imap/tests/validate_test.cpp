/*
 * Tests the functions that check IMAP command arguments and those that turn failures into a
 * MailError. Validators return either the exact text to send or a PolicyViolation whose diagnostic
 * names the rule broken, and the validation tests read that diagnostic through one shared helper.
 * The failure tests pass a failure, a step name and a fallback kind, then compare the resulting
 * kind and diagnostic. No server is contacted and no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "larkspine/mail/imap/errors.hpp"
#include "larkspine/mail/imap/validate.hpp"

namespace larkspine::mail::imap {
namespace {

// Reduces a refused result to its diagnostic so that each check fits on one line. EXPECT_FALSE
// records a failure but doesn't stop the function, so an accepted value has to return before
// error() is read. The text "accepted" matches no expected code, and a missing diagnostic becomes
// an empty string, which matches none either.
std::string refusal(const auto& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return "accepted";
  EXPECT_EQ(result.error().code, MailErrorKind::PolicyViolation);
  return result.error().diagnostic.value_or("");
}

TEST(Validate, Uids) {
  // The largest 32-bit value, so the top of the UID range is accepted.
  EXPECT_EQ(validate_uid(4294967295u).value(), "4294967295");
  EXPECT_EQ(refusal(validate_uid(0)), "imap.uid.zero");
  EXPECT_EQ(validate_uid_range(5, 9).value(), "5:9");
  EXPECT_EQ(validate_uid_range(9, 9).value(), "9:9");
  // An absent end leaves the range open, written as "*".
  EXPECT_EQ(validate_uid_range(5, std::nullopt).value(), "5:*");
  EXPECT_EQ(refusal(validate_uid_range(0, 3)), "imap.uid_range.zero");
  // This range is also inverted; the zero is reported first.
  EXPECT_EQ(refusal(validate_uid_range(3, 0)), "imap.uid_range.zero");
  EXPECT_EQ(refusal(validate_uid_range(9, 5)), "imap.uid_range.inverted");
  const std::uint32_t repeated[] = {3, 1, 3};
  // Order and duplicates are kept: the list is neither sorted nor merged.
  EXPECT_EQ(validate_uid_list(repeated).value(), "3,1,3");
  const std::uint32_t with_zero[] = {3, 0};
  // One zero refuses the whole list rather than being dropped.
  EXPECT_EQ(refusal(validate_uid_list(with_zero)), "imap.uid_set.zero");
}

TEST(Validate, MailboxNames) {
  EXPECT_EQ(validate_mailbox_name(std::string(1024, 'a'), false).value(), std::string(1024, 'a'));
  EXPECT_EQ(refusal(validate_mailbox_name(std::string(1025, 'a'), false)), "imap.mailbox_name.too_long");
  // Both too long and full of control characters: the length decides the code.
  EXPECT_EQ(refusal(validate_mailbox_name(std::string(1100, '\n'), false)), "imap.mailbox_name.too_long");
  EXPECT_EQ(refusal(validate_mailbox_name("", false)), "imap.mailbox_name.empty");
  EXPECT_EQ(refusal(validate_mailbox_name("a\x7F", false)), "imap.mailbox_name.control_character");
  // C2 85 is valid UTF-8 for U+0085, a control character outside ASCII, so looking for bytes below
  // 0x20 would miss it.
  EXPECT_EQ(refusal(validate_mailbox_name("a\xC2\x85", true)), "imap.mailbox_name.control_character");
  EXPECT_EQ(refusal(validate_mailbox_name("a\r\nb", true)), "imap.mailbox_name.control_character");
  // Accepting UTF-8 still requires well-formed bytes.
  EXPECT_EQ(refusal(validate_mailbox_name("\xFF\xFE", true)), "imap.mailbox_name.not_utf8");
  // Names are never converted: a listed modified UTF-7 name goes back as it
  // came, and a non-ASCII name needs UTF8=ACCEPT.
  EXPECT_EQ(validate_mailbox_name("Entw\xC3\xBC"
                                  "rfe",
                                  true)
                .value(),
            "Entw\xC3\xBC"
            "rfe");
  EXPECT_EQ(refusal(validate_mailbox_name("Entw\xC3\xBC"
                                          "rfe",
                                          false)),
            "imap.mailbox_name.requires_utf8_accept");
  EXPECT_EQ(validate_mailbox_name("Re&AOc-us", false).value(), "Re&AOc-us");
  // A bare "&" is not valid modified UTF-7, yet the name passes unchanged.
  EXPECT_EQ(validate_mailbox_name("Tom & Jerry", false).value(), "Tom & Jerry");
}

TEST(Validate, QuotedStringsAndSearchText) {
  EXPECT_EQ(imap_quoted_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Trimming covers the tab and U+3000 (E3 80 80), not just ASCII spaces. The outer tab is
  // therefore harmless, while the inner one below is refused.
  EXPECT_EQ(validate_search_text("\t invoice \xE3\x80\x80").value(), "\"invoice\"");
  EXPECT_EQ(refusal(validate_search_text("   ")), "imap.search_text.empty");
  EXPECT_EQ(refusal(validate_search_text("a\tb")), "imap.search_text.control_character");
  EXPECT_EQ(refusal(validate_search_text(std::string(1025, 'x'))), "imap.search_text.too_long");
  EXPECT_EQ(search_command(" invoice ").value(), "UID SEARCH TEXT \"invoice\"");
  // Non-ASCII text adds the CHARSET clause. The literal is split because "e" is a hex digit and
  // would otherwise extend the \x9F escape.
  EXPECT_EQ(search_command("Gr\xC3\xBC\xC3\x9F"
                           "e")
                .value(),
            "UID SEARCH CHARSET UTF-8 TEXT \"Gr\xC3\xBC\xC3\x9F"
            "e\"");
}

TEST(Validate, Flags) {
  EXPECT_EQ(flags_to_imap({}).value(), "");
  EXPECT_EQ(flags_to_imap({true, true, true, true, true, {}}).value(), "\\Seen \\Answered \\Flagged \\Deleted \\Draft");
  // Keywords follow the system flags with their case intact, and two that differ only in case are
  // both kept.
  EXPECT_EQ(flags_to_imap({true, false, false, false, false, {"$Label1", "$label1"}}).value(),
            "\\Seen $Label1 $label1");
  EXPECT_TRUE(flags_to_imap({false, false, false, false, false, {std::string(64, 'k')}}));
  struct Case {
    std::string keyword;
    const char* code;
  };
  const Case cases[] = {
      {"", "imap.flag_keyword.length_invalid"},         {std::string(65, 'k'), "imap.flag_keyword.length_invalid"},
      {"\\Seen", "imap.flag_keyword.is_a_system_flag"}, {"two words", "imap.flag_keyword.not_an_atom"},
      {"star*", "imap.flag_keyword.not_an_atom"},       {"br]acket", "imap.flag_keyword.not_an_atom"},
      {"\xC3\xA4", "imap.flag_keyword.not_an_atom"},
  };
  // The bad keyword comes after a valid one, so every keyword must be checked, and one failure
  // refuses the whole set.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(flags_to_imap({false, false, false, false, false, {"$Ok", c.keyword}})), c.code) << c.keyword;
  }
}

TEST(FailureMapping, LoginRefusalClassifier) {
  struct Case {
    const char* text;
    MailErrorKind kind;
  };
  // Matching ignores case. The third text mentions both causes, and the app password wins. The
  // sixth has U+2011 in place of the ASCII hyphen, so it doesn't match and gets the fallback kind.
  const Case cases[] = {
      {"[ALERT] Please use an App Password", MailErrorKind::AppPasswordRequired},
      {"APPLICATION-SPECIFIC PASSWORD required", MailErrorKind::AppPasswordRequired},
      {"app password or imap is disabled", MailErrorKind::AppPasswordRequired},
      {"IMAP access is disabled for this account", MailErrorKind::MailAccessDisabledByProvider},
      {"[LOGINDISABLED] no", MailErrorKind::PasswordSignInDisabled},
      {"application\xE2\x80\x91specific password", MailErrorKind::AuthenticationFailed},
      {"[AUTHENTICATIONFAILED] Authentication failed.", MailErrorKind::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    const MailError error =
        map_imap_error({ImapFailure::Kind::No, {}, c.text}, "login", MailErrorKind::AuthenticationFailed);
    EXPECT_EQ(error.code, c.kind) << c.text;
    EXPECT_EQ(error.diagnostic, "imap.login.refused");
    // The server's wording must not leak into the diagnostic.
    EXPECT_EQ(error.diagnostic->find("Password"), std::string::npos);
  }
}

TEST(FailureMapping, ClassesToKindsAndCodes) {
  struct Case {
    ImapFailure failure;
    MailErrorKind kind;
    const char* code;
  };
  // The fallback passed below is a kind no other row expects, which shows that only a No failure
  // uses it. The "app password" text, which changes the kind for the login step, has no effect for
  // "select".
  const Case cases[] = {
      {{ImapFailure::Kind::Io, "ConnectionReset", {}},
       MailErrorKind::ImapUnavailable,
       "imap.select.io.ConnectionReset"},
      {{ImapFailure::Kind::Bad, {}, "x"}, MailErrorKind::MailboxStateInvalid, "imap.select.rejected_as_malformed"},
      {{ImapFailure::Kind::No, {}, "app password"}, MailErrorKind::TlsDowngradeRefused, "imap.select.refused"},
      {{ImapFailure::Kind::ConnectionLost, {}, {}}, MailErrorKind::ImapUnavailable, "imap.select.connection_lost"},
      {{ImapFailure::Kind::Unparseable, {}, {}},
       MailErrorKind::MailboxStateInvalid,
       "imap.select.response_unparseable"},
      {{ImapFailure::Kind::ArgumentInvalid, {}, {}}, MailErrorKind::PolicyViolation, "imap.select.argument_rejected"},
      {{ImapFailure::Kind::AppendNotAccepted, {}, {}},
       MailErrorKind::MailboxStateInvalid,
       "imap.select.append_not_accepted"},
  };
  for (const Case& c : cases) {
    const MailError error = map_imap_error(c.failure, "select", MailErrorKind::TlsDowngradeRefused);
    EXPECT_EQ(error.code, c.kind) << c.code;
    EXPECT_EQ(error.diagnostic, c.code);
  }
  EXPECT_EQ(imap_timeout_error("fetch_body_chunk").code, MailErrorKind::NetworkUnavailable);
  const MailError long_step = imap_connection_lost_error(std::string(600, 's'));
  // 515 bytes leaves room for 512 plus the three-byte ellipsis U+2026 that marks the cut.
  EXPECT_LE(long_step.diagnostic->size(), 515u);
  EXPECT_TRUE(long_step.diagnostic->ends_with("\xE2\x80\xA6"));

  // These names form the last part of an Io diagnostic, as ConnectionReset does in the table
  // above.
  EXPECT_EQ(io_error_class_name(std::make_error_code(std::errc::connection_refused)), "ConnectionRefused");
  EXPECT_EQ(io_error_class_name(std::make_error_code(std::errc::timed_out)), "TimedOut");
  EXPECT_EQ(io_error_class_name(std::make_error_code(std::errc::broken_pipe)), "BrokenPipe");
}

}  // namespace
}  // namespace larkspine::mail::imap
