// The compose form's rules without any server: recipient lists, MIME types,
// the delivery decision for a failed submission and the retry delays.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/wire/compose.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "imap_ops/submit.hpp"
#include "outbox/drain.hpp"
#include "outbox/enqueue.hpp"
#include "usecases/compose.hpp"

namespace larkspine::mail::desktop {
namespace {

// Checks the rules for composing and sending mail as tables of inputs and expected results,
// calling the functions directly and without a server. The helper below flattens a parsed
// recipient list to envelope addresses, or to a single "error: ..." entry, so that accepted and
// refused input compare as the same vector type. The tests then follow a message along its way:
// recipients and sender, attachments, how a failed submission is judged, the notification text,
// the retry delay, and finally the compose input and the outbox id. They share no state, and only
// the picked-file test writes to disk.
std::vector<std::string> addresses(std::string_view text) {
  auto parsed = desktop::parse_recipient_list(text);
  // A refused list becomes one entry, so it can't be mistaken for a list with no recipients, which
  // gives an empty vector.
  if (!parsed) return {"error: " + parsed.error().diagnostic.value_or("")};
  std::vector<std::string> out;
  // Comparing the envelope form is what makes the ASCII conversion of domains visible in the
  // expectations below.
  for (const auto& address : *parsed) out.push_back(imap_ops::envelope_address(address));
  return out;
}

TEST(ComposeRules, RecipientLists) {
  using List = std::vector<std::string>;
  // One bad entry refuses the whole list: no address that parsed before it comes back beside the
  // error.
  const List invalid = {"error: compose.invalid_recipient"};
  // Comma, semicolon and newline all separate entries, and spaces around an entry are dropped.
  EXPECT_EQ(addresses(" a@x.org , b@x.org;c@x.org\n d@x.org "), (List{"a@x.org", "b@x.org", "c@x.org", "d@x.org"}));
  EXPECT_EQ(addresses("a@x.org,,  ,"), (List{"a@x.org"}));
  EXPECT_EQ(addresses("<a@x.org>\r\n"), (List{"a@x.org"})) << "carriage returns are trimmed";
  EXPECT_EQ(addresses(""), List{});
  // Duplicates pass through the parser in order; code that needs distinct recipients can't rely on
  // it for that.
  EXPECT_EQ(addresses("a@x.org, a@x.org"), (List{"a@x.org", "a@x.org"}));
  EXPECT_EQ(addresses("Ann a@x.org"), invalid);
  EXPECT_EQ(addresses("Ann <a@x.org>"), invalid);
  // A carriage return is trimmed at the end of an entry, but inside one it makes the list invalid,
  // so the text after it can't pass as a further header line.
  EXPECT_EQ(addresses("a@x.org\rBcc: b@x.org"), invalid);
  EXPECT_EQ(addresses("ax.org"), invalid);
  // Domains in their ASCII form; local parts and ASCII domains as typed.
  EXPECT_EQ(addresses("Bob@B\u00fccher.example, j\u00fcrgen@X.org"),
            (List{"Bob@xn--bcher-kva.example", "j\u00fcrgen@X.org"}));
  EXPECT_EQ(addresses("a@b\u200dc.example"), invalid) << "a domain with no ASCII form";
  // The sender's domain gets the same ASCII conversion as a recipient's, but a failure carries its
  // own diagnostic.
  auto sender = derive_sender("Ann", "ann@b\u00fccher.example", "");
  ASSERT_TRUE(sender.has_value());
  EXPECT_EQ(sender->domain, "xn--bcher-kva.example");
  EXPECT_EQ(derive_sender("Ann", "ann@b\u200dc.example", "").error().diagnostic, "compose.invalid_sender_address");
}

TEST(ComposeRules, MimeTypeByExtension) {
  // Only the last extension counts and its case is ignored, so archive.tar.gz is gzip. A leading
  // dot, a trailing dot and a dot in a directory name give no extension, which falls back to
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/report.PDF", "application/pdf"},
      {"archive.tar.gz", "application/gzip"},
      {".bashrc", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"a.b/noext", "application/octet-stream"},
      {"key.asc", "application/pgp-keys"},
      {"photo.JPeG", "image/jpeg"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(desktop::mime_type_for_file_name(path), type) << path;
}

// A picked file is named as it is on disk: a backslash is a character of a
// local name, while the other safe-name rules still hold.
TEST(ComposeRules, PickedFilesKeepTheirOwnNames) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "larkspine-compose-names";
  std::filesystem::create_directories(dir);
  // Each pair is the name on disk and the name expected on the attachment. CON is a reserved
  // device name on Windows even with an extension, hence the underscore.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"back\\slash.txt", "back\\slash.txt"},
      {"r\u00e9sum\u00e9 \"v2\".txt", "r\u00e9sum\u00e9 \"v2\".txt"},
      {"con.txt", "_con.txt"}};
  std::vector<std::string> paths;
  for (const auto& [name, sent] : names) {
    paths.push_back((dir / name).string());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the loader reads it.
    std::ofstream(paths.back()) << "text";
  }
  auto loaded = desktop::load_compose_attachments(paths);
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the
  // directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().diagnostic.value_or("");
  // The loop below indexes the result by position, so the sizes must match first.
  ASSERT_EQ(loaded->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ((*loaded)[i].filename, names[i].second);
}

TEST(ComposeRules, OnlyFailuresBeforeDataAreCertainlyNotDelivered) {
  const auto error = [](RetryClass retry, std::optional<std::string> diagnostic) {
    MailError e = new_mail_error(MailErrorKind::SmtpUnavailable);
    e.retryable = retry;
    e.diagnostic = std::move(diagnostic);
    return e;
  };
  struct Case {
    RetryClass retry;
    std::optional<std::string> diagnostic;
    bool expected;
  };
  // True needs both a Transient or AfterDelay class and a diagnostic from a stage before the data.
  // Stages match as whole dotted parts: smtp.connect.refused counts, smtp.connection does not, and
  // smtp.data_command is a different stage from smtp.data. A missing diagnostic proves nothing, so
  // it gives false.
  const Case cases[] = {
      {RetryClass::Transient, "smtp.connect.refused", true},
      {RetryClass::AfterDelay, "smtp.rcpt_to", true},
      {RetryClass::Transient, "smtp.auth.timeout: x", true},
      {RetryClass::Transient, "smtp.data.io", false},
      {RetryClass::Transient, "smtp.submit", false},
      {RetryClass::Transient, "smtp.connection", false},
      {RetryClass::AfterUserAction, "smtp.auth.x", false},
      {RetryClass::Never, "smtp.connect", false},
      {RetryClass::Transient, std::nullopt, false},
      {RetryClass::Transient, "imap.connect", false},
      {RetryClass::Transient, "smtp.data_command.io", true},
      {RetryClass::Transient, "smtp.rcpt_to.service_closing", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imap_ops::definitely_not_delivered(error(c.retry, c.diagnostic)), c.expected)
        << c.diagnostic.value_or("none");
  }
}

// Only transport failures at or after DATA (a stall, a dropped connection)
// leave it open whether the server holds the message; explicit refusals and
// earlier stages do not.
TEST(ComposeRules, OnlyTransportFailuresAtTheDataMayHaveDelivered) {
  const auto error = [](MailErrorKind kind, std::string diagnostic) {
    return with_diagnostic(new_mail_error(kind), std::move(diagnostic));
  };
  struct Case {
    MailErrorKind kind;
    std::string diagnostic;
    bool expected;
  };
  // The kind matters as well as the stage: a size refusal under smtp.data is an explicit answer,
  // so it gives false. The bare smtp.data matches, while smtp.database merely shares its letters.
  const Case cases[] = {
      {MailErrorKind::SmtpUnavailable, "smtp.data.timeout", true},
      {MailErrorKind::SmtpUnavailable, "smtp.data.io", true},
      {MailErrorKind::SmtpUnavailable, "smtp.data", true},
      {MailErrorKind::SmtpUnavailable, "smtp.database", false},
      {MailErrorKind::SmtpUnavailable, "smtp.data_command.io", false},
      {MailErrorKind::SmtpUnavailable, "smtp.envelope.io", false},
      {MailErrorKind::SmtpUnavailable, "smtp.connect.failed", false},
      {MailErrorKind::MimeLimitExceeded, "smtp.data.rejected_for_size", false},
      {MailErrorKind::PolicyViolation, "smtp.submit.empty_message", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imap_ops::may_have_been_delivered(error(c.kind, c.diagnostic)), c.expected) << c.diagnostic;
  }
}

TEST(ComposeRules, MessageNotSentNotificationsNameOnlyWhatTheSettingsAllow) {
  using outbox_store::NotSentReason;
  // Left at its defaults, which must show the account for the expectations on `named` to hold.
  DesktopSettings named;
  DesktopSettings unnamed;
  unnamed.show_account_in_notifications = false;
  const auto text = [](NotSentReason reason, std::uint32_t count, const DesktopSettings& settings) {
    const auto t = outbox_store::message_not_sent_notification(reason, count, settings, "ann@example.org");
    return t.title + "|" + t.body;
  };
  EXPECT_EQ(text(NotSentReason::Refused, 1, named),
            "Message not sent|A queued message from ann@example.org could not be sent and will not be tried again.");
  EXPECT_EQ(text(NotSentReason::Refused, 1, unnamed),
            "Message not sent|A queued message could not be sent and will not be tried again.");
  // A count above one switches to the plural wording with the number in front.
  EXPECT_EQ(text(NotSentReason::MayHaveBeenDelivered, 3, unnamed),
            "Message not sent|3 queued messages may or may not have been delivered. Ask a recipient before sending it "
            "again.");
  EXPECT_EQ(text(NotSentReason::RefusedForSome, 1, named),
            "Message not sent|A queued message from ann@example.org could not be delivered to some recipients and "
            "will not be tried again for them.");
}

TEST(ComposeRules, RetryDelayDoublesUpToAnHour) {
  // The delay is 120 seconds doubled for each further attempt and capped at 3600: the fifth gives
  // 120 * 16 = 1920, and the sixth would give 3840, so it is capped. The last row is the largest
  // 32-bit count, where doubling without a bound would overflow.
  const std::pair<std::uint32_t, std::int64_t> cases[] = {{1, 120},  {2, 240},  {3, 480},  {4, 960},
                                                          {5, 1920}, {6, 3600}, {7, 3600}, {4294967295u, 3600}};
  for (const auto& [attempts, delay] : cases) EXPECT_EQ(outbox_store::retry_delay_seconds(attempts), delay);
}

TEST(ComposeRules, ComposeInputInDeclaredOrderAndMessageIdsAreStable) {
  // The array form: encryption is the eighth value.
  auto input = desktop::read_compose_input(
      json::Json::array({"id", "a@x.org", "", "", "s", "b", nullptr, "sign_only", json::Json::array({"/p"})}));
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(input->encryption, openpgp::EncryptionPolicy::SignOnly);
  EXPECT_EQ(input->attachment_paths, std::vector<std::string>{"/p"});
  // The null in seventh place reads as no previous draft, not as an error.
  EXPECT_FALSE(input->previous_draft.has_value());
  EXPECT_FALSE(
      desktop::read_compose_input(json::Json{{"account_id", "id"}, {"subject", "s"}, {"body_text", ""}}).has_value())
      << "to is required";
  // Here `to` is present, though empty, so the case turns on the negative uid_validity.
  EXPECT_FALSE(
      desktop::read_compose_input(json::Json{{"account_id", "id"},
                                             {"to", ""},
                                             {"subject", "s"},
                                             {"body_text", ""},
                                             {"previous_draft", {{"mailbox", "D"}, {"uid_validity", -1}, {"uid", 1}}}})
          .has_value());
  // Equal raw text must give an equal id on separate calls, so nothing like a clock or a random
  // value may enter it.
  EXPECT_EQ(outbox_store::outbox_message_id("raw"), outbox_store::outbox_message_id("raw"));
  EXPECT_NE(outbox_store::outbox_message_id("raw"), outbox_store::outbox_message_id("raw2"));
}

}  // namespace
}  // namespace larkspine::mail::desktop
