#include "larkspine/mail/core/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace larkspine::mail {
namespace {

struct KindRow {
  MailErrorKind kind;
  const char* code;
  RetryClass retry;
  Severity severity;
};

// Classes straight from the table; texts are checked against a few rows below.
const KindRow kRows[] = {
    {MailErrorKind::VaultLocked, "VaultLocked", RetryClass::AfterUserAction, Severity::Info},
    {MailErrorKind::VaultPassphraseInvalid, "VaultPassphraseInvalid", RetryClass::Never, Severity::Error},
    {MailErrorKind::AccountConfigurationInvalid, "AccountConfigurationInvalid", RetryClass::AfterUserAction, Severity::Error},
    {MailErrorKind::AuthenticationFailed, "AuthenticationFailed", RetryClass::AfterUserAction, Severity::Error},
    {MailErrorKind::AppPasswordRequired, "AppPasswordRequired", RetryClass::AfterUserAction, Severity::Error},
    {MailErrorKind::PasswordSignInDisabled, "PasswordSignInDisabled", RetryClass::Never, Severity::Error},
    {MailErrorKind::MailAccessDisabledByProvider, "MailAccessDisabledByProvider", RetryClass::AfterUserAction, Severity::Error},
    {MailErrorKind::TlsValidationFailed, "TlsValidationFailed", RetryClass::Never, Severity::Security},
    {MailErrorKind::TlsDowngradeRefused, "TlsDowngradeRefused", RetryClass::Never, Severity::Security},
    {MailErrorKind::ImapUnavailable, "ImapUnavailable", RetryClass::Transient, Severity::Error},
    {MailErrorKind::SmtpUnavailable, "SmtpUnavailable", RetryClass::Transient, Severity::Error},
    {MailErrorKind::OAuthFailed, "OAuthFailed", RetryClass::AfterUserAction, Severity::Error},
    {MailErrorKind::MailboxStateInvalid, "MailboxStateInvalid", RetryClass::Never, Severity::Error},
    {MailErrorKind::UidValidityChanged, "UidValidityChanged", RetryClass::AfterUserAction, Severity::Warning},
    {MailErrorKind::MessageParseFailed, "MessageParseFailed", RetryClass::Never, Severity::Warning},
    {MailErrorKind::MimeLimitExceeded, "MimeLimitExceeded", RetryClass::Never, Severity::Warning},
    {MailErrorKind::AttachmentIntegrityFailed, "AttachmentIntegrityFailed", RetryClass::Never, Severity::Security},
    {MailErrorKind::AttachmentTooLarge, "AttachmentTooLarge", RetryClass::Never, Severity::Error},
    {MailErrorKind::EncryptionKeyMissing, "EncryptionKeyMissing", RetryClass::AfterUserAction, Severity::Error},
    {MailErrorKind::EncryptionRequired, "EncryptionRequired", RetryClass::Never, Severity::Security},
    {MailErrorKind::SignatureInvalid, "SignatureInvalid", RetryClass::Never, Severity::Security},
    {MailErrorKind::RecipientKeyChanged, "RecipientKeyChanged", RetryClass::AfterUserAction, Severity::Security},
    {MailErrorKind::RelayUnavailable, "RelayUnavailable", RetryClass::Transient, Severity::Error},
    {MailErrorKind::ReplayDetected, "ReplayDetected", RetryClass::Never, Severity::Security},
    {MailErrorKind::SearchUnavailable, "SearchUnavailable", RetryClass::Never, Severity::Info},
    {MailErrorKind::BackupIntegrityFailed, "BackupIntegrityFailed", RetryClass::Never, Severity::Security},
    {MailErrorKind::ImportRejected, "ImportRejected", RetryClass::Never, Severity::Error},
    {MailErrorKind::PolicyViolation, "PolicyViolation", RetryClass::Never, Severity::Error},
    {MailErrorKind::StorageFailure, "StorageFailure", RetryClass::Transient, Severity::Error},
    {MailErrorKind::OperationCancelled, "OperationCancelled", RetryClass::Never, Severity::Info},
    {MailErrorKind::NetworkUnavailable, "NetworkUnavailable", RetryClass::Transient, Severity::Error},
    {MailErrorKind::RateLimited, "RateLimited", RetryClass::AfterDelay, Severity::Warning},
    {MailErrorKind::Internal, "Internal", RetryClass::Never, Severity::Error},
};

TEST(MailError, EveryKindBuildsItsTableRow) {
  static_assert(std::size(kRows) == kMailErrorKindCount);
  int index = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(static_cast<int>(row.kind), index++);
    const MailError e = new_mail_error(row.kind);
    EXPECT_EQ(e.code, row.kind);
    EXPECT_EQ(kind_name(row.kind), row.code);
    EXPECT_EQ(kind_from_name(row.code), row.kind);
    EXPECT_EQ(e.retryable, row.retry);
    EXPECT_EQ(e.severity, row.severity);
    EXPECT_EQ(e.message, kind_info(row.kind).message);
    EXPECT_EQ(e.recommended_action, kind_info(row.kind).recommended_action);
    EXPECT_FALSE(e.message.empty());
    EXPECT_FALSE(e.recommended_action.empty());
    EXPECT_FALSE(e.diagnostic.has_value());
  }
  EXPECT_FALSE(kind_from_name("storagefailure").has_value());
}

TEST(MailError, TextsOfSampleRows) {
  EXPECT_EQ(new_mail_error(MailErrorKind::StorageFailure).message, "Local storage could not be read or written.");
  EXPECT_EQ(new_mail_error(MailErrorKind::Internal).recommended_action,
            "Retry; if it persists, report the correlation id below.");
  EXPECT_EQ(new_mail_error(MailErrorKind::AppPasswordRequired).recommended_action,
            "Sign in to your provider account in a browser, open its security settings, create an app password for "
            "mail, and paste that here instead. Your ordinary password will keep being refused however many times it "
            "is retyped. For Google, this is https://myaccount.google.com \u2192 Security \u2192 App passwords, which "
            "requires 2-Step Verification to be on first.");
}

TEST(MailError, CorrelationIdsAreFreshVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_mail_error(MailErrorKind::Internal).correlation_id;
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(MailError, TruncationRules) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  const std::string euro = "\u20ac";  // 3 bytes
  const Case cases[] = {
      {std::string(512, 'a'), 512, std::string(512, 'a')},
      {std::string(513, 'a'), 512, std::string(512, 'a') + "\u2026"},
      // 511 ASCII bytes then a 3-byte character spanning bytes 512-514: cut before it.
      {std::string(511, 'a') + euro, 512, std::string(511, 'a') + "\u2026"},
      {std::string(300, 'm'), 256, std::string(256, 'm') + "\u2026"},
      {"", 0, ""},
      {euro, 1, "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_with_ellipsis(c.input, c.limit), c.expected) << c.input.size() << "/" << c.limit;
  }
  EXPECT_EQ(with_diagnostic(new_mail_error(MailErrorKind::Internal), std::string(513, 'd')).diagnostic->size(), 515u);
  EXPECT_EQ(with_message(new_mail_error(MailErrorKind::Internal), std::string(300, 'm')).message.size(), 259u);
}

TEST(MailError, BuildersKeepTheOtherFields) {
  const MailError first = with_diagnostic(new_mail_error(MailErrorKind::VaultLocked), "applock.locked");
  const MailError replaced = with_diagnostic(first, "applock.other");
  EXPECT_EQ(replaced.diagnostic, "applock.other");
  EXPECT_EQ(replaced.correlation_id, first.correlation_id);

  const MailError reworded = with_message(first, "Quillpost is locked. Enter your PIN to continue.");
  EXPECT_EQ(reworded.diagnostic, "applock.locked");
  EXPECT_EQ(reworded.correlation_id, first.correlation_id);
  EXPECT_EQ(reworded.recommended_action, first.recommended_action);
  EXPECT_EQ(format_mail_error(reworded), "[VaultLocked] Quillpost is locked. Enter your PIN to continue.");
  EXPECT_EQ(format_mail_error(new_mail_error(MailErrorKind::StorageFailure)),
            "[StorageFailure] Local storage could not be read or written.");
}

TEST(MailError, PerKindBuilders) {
  const struct {
    MailError error;
    MailErrorKind kind;
  } cases[] = {
      {storage_failure_error("store.open"), MailErrorKind::StorageFailure},
      {policy_violation_error("store.open"), MailErrorKind::PolicyViolation},
      {mime_limit_exceeded_error("store.open"), MailErrorKind::MimeLimitExceeded},
      {import_rejected_error("store.open"), MailErrorKind::ImportRejected},
      {internal_error("store.open"), MailErrorKind::Internal},
      {message_parse_failed_error("store.open"), MailErrorKind::MessageParseFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code, c.kind);
    EXPECT_EQ(c.error.diagnostic, "store.open");
  }
}

}  // namespace
}  // namespace larkspine::mail
