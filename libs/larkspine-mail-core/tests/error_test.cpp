/*
 * Checks the mail error catalogue and the functions that build, reword and print its errors. A
 * full copy of the table drives the main test, which compares each kind with its name, retry
 * class, severity and texts. Further tests cover the random correlation ids, the byte limits on
 * diagnostics and messages, and the rule that changing one field leaves the others alone. A change
 * to a kind or its wording in the library therefore has to be made in this table too.
 */
#include "larkspine/mail/core/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace larkspine::mail {
namespace {

// One expected row of the catalogue. The texts are kept as literals here instead of being taken
// from the library, since a comparison of the library with itself would pass whatever it said.
struct KindRow {
  // Its numeric value must equal the row's position in the table, so a new kind goes in at the
  // place it has in the enum.
  MailErrorKind kind;
  // The exact name, used in both directions: kind_name must return it and kind_from_name must
  // accept it.
  const char* code;
  // Not implied by the severity: RecipientKeyChanged and SignatureInvalid are both Security, yet
  // the first is AfterUserAction and the second Never. AfterDelay occurs in one row only,
  // RateLimited.
  RetryClass retry;
  // Info marks states that are not failures, such as a locked vault or a cancelled operation,
  // while Security marks failed checks and refused connections, among others.
  Severity severity;
  // The default text, which with_message can replace on a built error and format_mail_error prints
  // after the name.
  const char* message;
  // Advice kept apart from the message; format_mail_error does not print it. Some kinds share a
  // sentence, as the two TLS rows do, so it cannot identify a kind.
  const char* recommended_action;
};

// The table written out in full: every text must match to the byte.
const KindRow kRows[] = {
    {MailErrorKind::VaultLocked, "VaultLocked", RetryClass::AfterUserAction, Severity::Info,
     "Larkspine Mail is locked. Unlock to continue.", "Unlock the vault with your passphrase."},
    {MailErrorKind::VaultPassphraseInvalid, "VaultPassphraseInvalid", RetryClass::Never, Severity::Error,
     "That passphrase did not unlock the vault.", "Unlock the vault with your passphrase."},
    {MailErrorKind::AccountConfigurationInvalid, "AccountConfigurationInvalid", RetryClass::AfterUserAction,
     Severity::Error, "This account's settings are incomplete or invalid.", "Review the account's server settings."},
    {MailErrorKind::AuthenticationFailed, "AuthenticationFailed", RetryClass::AfterUserAction, Severity::Error,
     "The mail server rejected these credentials.",
     "Check the username and password, or re-authorise the account. Providers with two-factor sign-in usually need an "
     "app password."},
    {MailErrorKind::AppPasswordRequired, "AppPasswordRequired", RetryClass::AfterUserAction, Severity::Error,
     "This provider will not accept your ordinary account password. It requires an app password created inside your "
     "provider account.",
     "Sign in to your provider account in a browser, open its security settings, create an app password for mail, and "
     "paste that here instead. Your ordinary password will keep being refused however many times it is retyped. For "
     "Google, this is https://myaccount.google.com \u2192 Security \u2192 App passwords, which requires 2-Step "
     "Verification to be on first."},
    {MailErrorKind::PasswordSignInDisabled, "PasswordSignInDisabled", RetryClass::Never, Severity::Error,
     "This provider no longer offers password sign-in for mail apps on this account.",
     "Nothing you type here will be accepted. Either the account's administrator must re-enable password sign-in for "
     "mail apps, or this account has to be used through a provider that still allows it."},
    {MailErrorKind::MailAccessDisabledByProvider, "MailAccessDisabledByProvider", RetryClass::AfterUserAction,
     Severity::Error, "This mailbox is reachable, but IMAP access to it has been switched off.",
     "Turn IMAP on in the provider's own mail settings. On a company or school domain only the administrator can do "
     "that."},
    {MailErrorKind::TlsValidationFailed, "TlsValidationFailed", RetryClass::Never, Severity::Security,
     "The server's TLS certificate could not be validated.",
     "Do not bypass this. Verify the server address, then contact the mail provider if it persists."},
    {MailErrorKind::TlsDowngradeRefused, "TlsDowngradeRefused", RetryClass::Never, Severity::Security,
     "The connection was not encrypted as required, so it was refused.",
     "Do not bypass this. Verify the server address, then contact the mail provider if it persists."},
    {MailErrorKind::ImapUnavailable, "ImapUnavailable", RetryClass::Transient, Severity::Error,
     "Could not reach the incoming mail server.",
     "Check the network connection; the operation will be retried automatically."},
    {MailErrorKind::SmtpUnavailable, "SmtpUnavailable", RetryClass::Transient, Severity::Error,
     "Could not reach the outgoing mail server.",
     "Check the network connection; the operation will be retried automatically."},
    {MailErrorKind::OAuthFailed, "OAuthFailed", RetryClass::AfterUserAction, Severity::Error,
     "Sign-in with the provider did not complete.", "Re-run provider sign-in for this account."},
    {MailErrorKind::MailboxStateInvalid, "MailboxStateInvalid", RetryClass::Never, Severity::Error,
     "This mailbox is in an unexpected state on the server.",
     "Re-synchronise this mailbox. Local messages are kept until the server state is understood."},
    {MailErrorKind::UidValidityChanged, "UidValidityChanged", RetryClass::AfterUserAction, Severity::Warning,
     "The server reorganised this mailbox. Local messages were kept and remapped.",
     "Review the mailbox; no local messages were deleted."},
    {MailErrorKind::MessageParseFailed, "MessageParseFailed", RetryClass::Never, Severity::Warning,
     "This message could not be read.", "View the raw source to inspect it safely."},
    {MailErrorKind::MimeLimitExceeded, "MimeLimitExceeded", RetryClass::Never, Severity::Warning,
     "This message is too complex or too large to process safely.", "View the raw source to inspect it safely."},
    {MailErrorKind::AttachmentIntegrityFailed, "AttachmentIntegrityFailed", RetryClass::Never, Severity::Security,
     "An attachment failed its integrity check.", "Re-download the attachment; do not open the local copy."},
    {MailErrorKind::AttachmentTooLarge, "AttachmentTooLarge", RetryClass::Never, Severity::Error,
     "This attachment exceeds the configured size limit.", "Raise the attachment size limit in settings, or skip it."},
    {MailErrorKind::EncryptionKeyMissing, "EncryptionKeyMissing", RetryClass::AfterUserAction, Severity::Error,
     "No usable encryption key is available for a recipient.",
     "Import or verify a key for this recipient, or send without encryption."},
    {MailErrorKind::EncryptionRequired, "EncryptionRequired", RetryClass::Never, Severity::Security,
     "This message requires encryption, and it could not be encrypted.",
     "Resolve the recipient keys, or change this message's policy."},
    {MailErrorKind::SignatureInvalid, "SignatureInvalid", RetryClass::Never, Severity::Security,
     "This message's signature did not verify.", "Treat this message's claimed sender as unverified."},
    {MailErrorKind::RecipientKeyChanged, "RecipientKeyChanged", RetryClass::AfterUserAction, Severity::Security,
     "A recipient's key has changed and needs review.", "Review and verify the new key before sending."},
    {MailErrorKind::RelayUnavailable, "RelayUnavailable", RetryClass::Transient, Severity::Error,
     "The secure relay could not be reached.",
     "Check the network connection; the operation will be retried automatically."},
    {MailErrorKind::ReplayDetected, "ReplayDetected", RetryClass::Never, Severity::Security,
     "A replayed or out-of-order secure message was rejected.", "No action needed; the message was discarded."},
    {MailErrorKind::SearchUnavailable, "SearchUnavailable", RetryClass::Never, Severity::Info,
     "Search is unavailable while the vault is locked or rebuilding.",
     "Unlock the vault, or wait for the index to finish rebuilding."},
    {MailErrorKind::BackupIntegrityFailed, "BackupIntegrityFailed", RetryClass::Never, Severity::Security,
     "This backup failed its integrity check.", "Use a different backup file; this one is damaged or altered."},
    {MailErrorKind::ImportRejected, "ImportRejected", RetryClass::Never, Severity::Error,
     "This file was rejected by the import safety checks.", "Check the file, then retry the import."},
    {MailErrorKind::PolicyViolation, "PolicyViolation", RetryClass::Never, Severity::Error,
     "This action is blocked by the current security policy.",
     "Change the relevant setting if this action is intended."},
    {MailErrorKind::StorageFailure, "StorageFailure", RetryClass::Transient, Severity::Error,
     "Local storage could not be read or written.", "Check available disk space and file permissions."},
    {MailErrorKind::OperationCancelled, "OperationCancelled", RetryClass::Never, Severity::Info,
     "The operation was cancelled.", "Run the operation again if it is still needed."},
    {MailErrorKind::NetworkUnavailable, "NetworkUnavailable", RetryClass::Transient, Severity::Error,
     "No network connection is available.",
     "Check the network connection; the operation will be retried automatically."},
    {MailErrorKind::RateLimited, "RateLimited", RetryClass::AfterDelay, Severity::Warning,
     "Too many attempts. Try again shortly.", "Wait, then try again."},
    {MailErrorKind::Internal, "Internal", RetryClass::Never, Severity::Error, "Something went wrong.",
     "Retry; if it persists, report the correlation id below."},
};

TEST(MailError, EveryKindBuildsItsTableRow) {
  // Stops the build when the table and the number of kinds differ, so a kind cannot be left out
  // unnoticed.
  static_assert(std::size(kRows) == kMailErrorKindCount);
  int index = 0;
  for (const auto& row : kRows) {
    // Adds the kind's name to any failure below, which would otherwise show only the loop's line.
    SCOPED_TRACE(row.code);
    // Together with the size check this proves that the kinds run from 0 without gaps or repeats:
    // VaultLocked must be 0, VaultPassphraseInvalid 1, and so on. EXPECT_EQ evaluates its
    // arguments once, so the increment is sound here.
    EXPECT_EQ(static_cast<int>(row.kind), index++);
    const MailError e = new_mail_error(row.kind);
    EXPECT_EQ(e.code, row.kind);
    EXPECT_EQ(kind_name(row.kind), row.code);
    EXPECT_EQ(kind_from_name(row.code), row.kind);
    EXPECT_EQ(e.retryable, row.retry);
    EXPECT_EQ(e.severity, row.severity);
    EXPECT_EQ(e.message, row.message);
    EXPECT_EQ(e.recommended_action, row.recommended_action);
    // A fresh error has no diagnostic at all, which is different from an empty one;
    // with_diagnostic or a per-kind builder has to supply it.
    EXPECT_FALSE(e.diagnostic.has_value());
  }
  // Name lookup is case-sensitive, and an unknown name gives an empty optional rather than a
  // fallback kind.
  EXPECT_FALSE(kind_from_name("storagefailure").has_value());
}

TEST(MailError, TextsOfSampleRows) {
  // These texts are spelled out a second time, so a slip made in both the table and the library
  // would still show up here.
  EXPECT_EQ(new_mail_error(MailErrorKind::StorageFailure).message, "Local storage could not be read or written.");
  EXPECT_EQ(new_mail_error(MailErrorKind::Internal).recommended_action,
            "Retry; if it persists, report the correlation id below.");
  // The longest advice in the table; it also carries two U+2192 arrows, which must arrive as
  // unchanged UTF-8.
  EXPECT_EQ(new_mail_error(MailErrorKind::AppPasswordRequired).recommended_action,
            "Sign in to your provider account in a browser, open its security settings, create an app password for "
            "mail, and paste that here instead. Your ordinary password will keep being refused however many times it "
            "is retyped. For Google, this is https://myaccount.google.com \u2192 Security \u2192 App passwords, which "
            "requires 2-Step Verification to be on first.");
}

TEST(MailError, CorrelationIdsAreFreshVersion4) {
  // Holds the ids from all rounds, so a repeat is found between any two of them and not just
  // between neighbours.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_mail_error(MailErrorKind::Internal).correlation_id;
    // Must be an ASSERT: the checks below index up to position 23 and would read past the end of a
    // shorter id.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // Index 19 is the first digit of byte 8. Its top two bits are fixed to 10, so it can only be
    // 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    // insert reports false in second when the id is already in the set.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(MailError, TruncationRules) {
  // The limit counts bytes of the kept text, without the ellipsis, so a shortened result can be up
  // to three bytes longer than the limit.
  struct Case {
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  const std::string euro = "\u20ac";  // 3 bytes
  // Text of exactly the limit stays untouched, and one byte more brings the ellipsis. 511 letters
  // plus the 3-byte euro sign make 514 bytes; a cut at 512 would split the sign, so it moves back
  // to 511. With a limit of 1 nothing of the euro sign fits and only the ellipsis is left, while
  // empty input stays empty because nothing was removed.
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
    // Prints the input's size and the limit, since hundreds of repeated letters would tell the
    // reader little.
    EXPECT_EQ(truncate_with_ellipsis(c.input, c.limit), c.expected) << c.input.size() << "/" << c.limit;
  }
  // Diagnostics are cut at 512 bytes and the ellipsis adds 3, giving 515.
  EXPECT_EQ(with_diagnostic(new_mail_error(MailErrorKind::Internal), std::string(513, 'd')).diagnostic->size(), 515u);
  // Messages have a smaller limit of 256, so the same sum gives 259.
  EXPECT_EQ(with_message(new_mail_error(MailErrorKind::Internal), std::string(300, 'm')).message.size(), 259u);
}

TEST(MailError, BuildersKeepTheOtherFields) {
  const MailError first = with_diagnostic(new_mail_error(MailErrorKind::VaultLocked), "applock.locked");
  // A second diagnostic takes the place of the first instead of being added to it.
  const MailError replaced = with_diagnostic(first, "applock.other");
  EXPECT_EQ(replaced.diagnostic, "applock.other");
  // The id must survive each rebuild, or a report could no longer be matched to the error first
  // raised.
  EXPECT_EQ(replaced.correlation_id, first.correlation_id);

  // Built from first, not from replaced, so the diagnostic expected below is still the earlier
  // one. This also shows that building replaced left first unchanged.
  const MailError reworded = with_message(first, "Quillpost is locked. Enter your PIN to continue.");
  EXPECT_EQ(reworded.diagnostic, "applock.locked");
  EXPECT_EQ(reworded.correlation_id, first.correlation_id);
  EXPECT_EQ(reworded.recommended_action, first.recommended_action);
  // The output is the kind's name in brackets and the current message. The diagnostic, the id and
  // the advice are left out, even though this error carries all three.
  EXPECT_EQ(format_mail_error(reworded), "[VaultLocked] Quillpost is locked. Enter your PIN to continue.");
  EXPECT_EQ(format_mail_error(new_mail_error(MailErrorKind::StorageFailure)),
            "[StorageFailure] Local storage could not be read or written.");
}

TEST(MailError, PerKindBuilders) {
  // The error is built while the table is initialised, so the loop only has to compare. The kind
  // beside it is written by hand and ties each builder to its own kind.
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
    // The same text goes to each builder and must come back unaltered as the diagnostic, not as
    // the message. At 10 bytes it is far below the 512-byte limit, so no ellipsis is involved.
    EXPECT_EQ(c.error.diagnostic, "store.open");
  }
}

}  // namespace
}  // namespace larkspine::mail
