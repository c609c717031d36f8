/*
 * Builds the mail errors the program reports and translates their kinds, retry classes and
 * severities to and from text names. A constant table holds the standard wording and
 * classification of each kind, and new_mail_error copies a row into a fresh error with its own
 * correlation id. The with_ functions then replace single texts, cutting them to a limit, and the
 * named helpers at the end combine both steps for common kinds. Lookups by value use the enum's
 * number as an index, so tables and enums must keep the same order.
 */
#include "larkspine/mail/core/error.hpp"

#include <array>

#include "larkspine/mail/core/text.hpp"
#include "larkspine/mail/core/uuid.hpp"

namespace larkspine::mail {
namespace {

// Row order is a rule here: kind_info uses the kind's numeric value as the index, so the row for
// value i must stand at position i. A row out of place would give one kind the message, retry
// class and severity of another, without a compile error. The second column is the name that
// kind_name hands out and kind_from_name looks for, so changing its spelling makes the old name
// unreadable.
constexpr std::array<MailErrorKindInfo, kMailErrorKindCount> kKinds{{
    {MailErrorKind::VaultLocked, "VaultLocked", "Larkspine Mail is locked. Unlock to continue.",
     "Unlock the vault with your passphrase.", RetryClass::AfterUserAction, Severity::Info},
    {MailErrorKind::VaultPassphraseInvalid, "VaultPassphraseInvalid", "That passphrase did not unlock the vault.",
     "Unlock the vault with your passphrase.", RetryClass::Never, Severity::Error},
    {MailErrorKind::AccountConfigurationInvalid, "AccountConfigurationInvalid",
     "This account's settings are incomplete or invalid.", "Review the account's server settings.",
     RetryClass::AfterUserAction, Severity::Error},
    {MailErrorKind::AuthenticationFailed, "AuthenticationFailed", "The mail server rejected these credentials.",
     "Check the username and password, or re-authorise the account. Providers with two-factor sign-in usually need an "
     "app password.",
     RetryClass::AfterUserAction, Severity::Error},
    {MailErrorKind::AppPasswordRequired, "AppPasswordRequired",
     "This provider will not accept your ordinary account password. It requires an app password created inside your "
     "provider account.",
     "Sign in to your provider account in a browser, open its security settings, create an app password for mail, and "
     "paste that here instead. Your ordinary password will keep being refused however many times it is retyped. For "
     "Google, this is https://myaccount.google.com → Security → App passwords, which requires 2-Step Verification to "
     "be on first.",
     RetryClass::AfterUserAction, Severity::Error},
    {MailErrorKind::PasswordSignInDisabled, "PasswordSignInDisabled",
     "This provider no longer offers password sign-in for mail apps on this account.",
     "Nothing you type here will be accepted. Either the account's administrator must re-enable password sign-in for "
     "mail apps, or this account has to be used through a provider that still allows it.",
     RetryClass::Never, Severity::Error},
    {MailErrorKind::MailAccessDisabledByProvider, "MailAccessDisabledByProvider",
     "This mailbox is reachable, but IMAP access to it has been switched off.",
     "Turn IMAP on in the provider's own mail settings. On a company or school domain only the administrator can do "
     "that.",
     RetryClass::AfterUserAction, Severity::Error},
    {MailErrorKind::TlsValidationFailed, "TlsValidationFailed", "The server's TLS certificate could not be validated.",
     "Do not bypass this. Verify the server address, then contact the mail provider if it persists.", RetryClass::Never,
     Severity::Security},
    {MailErrorKind::TlsDowngradeRefused, "TlsDowngradeRefused",
     "The connection was not encrypted as required, so it was refused.",
     "Do not bypass this. Verify the server address, then contact the mail provider if it persists.", RetryClass::Never,
     Severity::Security},
    {MailErrorKind::ImapUnavailable, "ImapUnavailable", "Could not reach the incoming mail server.",
     "Check the network connection; the operation will be retried automatically.", RetryClass::Transient,
     Severity::Error},
    {MailErrorKind::SmtpUnavailable, "SmtpUnavailable", "Could not reach the outgoing mail server.",
     "Check the network connection; the operation will be retried automatically.", RetryClass::Transient,
     Severity::Error},
    {MailErrorKind::OAuthFailed, "OAuthFailed", "Sign-in with the provider did not complete.",
     "Re-run provider sign-in for this account.", RetryClass::AfterUserAction, Severity::Error},
    {MailErrorKind::MailboxStateInvalid, "MailboxStateInvalid", "This mailbox is in an unexpected state on the server.",
     "Re-synchronise this mailbox. Local messages are kept until the server state is understood.", RetryClass::Never,
     Severity::Error},
    {MailErrorKind::UidValidityChanged, "UidValidityChanged",
     "The server reorganised this mailbox. Local messages were kept and remapped.",
     "Review the mailbox; no local messages were deleted.", RetryClass::AfterUserAction, Severity::Warning},
    {MailErrorKind::MessageParseFailed, "MessageParseFailed", "This message could not be read.",
     "View the raw source to inspect it safely.", RetryClass::Never, Severity::Warning},
    {MailErrorKind::MimeLimitExceeded, "MimeLimitExceeded",
     "This message is too complex or too large to process safely.", "View the raw source to inspect it safely.",
     RetryClass::Never, Severity::Warning},
    {MailErrorKind::AttachmentIntegrityFailed, "AttachmentIntegrityFailed", "An attachment failed its integrity check.",
     "Re-download the attachment; do not open the local copy.", RetryClass::Never, Severity::Security},
    {MailErrorKind::AttachmentTooLarge, "AttachmentTooLarge", "This attachment exceeds the configured size limit.",
     "Raise the attachment size limit in settings, or skip it.", RetryClass::Never, Severity::Error},
    {MailErrorKind::EncryptionKeyMissing, "EncryptionKeyMissing",
     "No usable encryption key is available for a recipient.",
     "Import or verify a key for this recipient, or send without encryption.", RetryClass::AfterUserAction,
     Severity::Error},
    {MailErrorKind::EncryptionRequired, "EncryptionRequired",
     "This message requires encryption, and it could not be encrypted.",
     "Resolve the recipient keys, or change this message's policy.", RetryClass::Never, Severity::Security},
    {MailErrorKind::SignatureInvalid, "SignatureInvalid", "This message's signature did not verify.",
     "Treat this message's claimed sender as unverified.", RetryClass::Never, Severity::Security},
    {MailErrorKind::RecipientKeyChanged, "RecipientKeyChanged", "A recipient's key has changed and needs review.",
     "Review and verify the new key before sending.", RetryClass::AfterUserAction, Severity::Security},
    {MailErrorKind::RelayUnavailable, "RelayUnavailable", "The secure relay could not be reached.",
     "Check the network connection; the operation will be retried automatically.", RetryClass::Transient,
     Severity::Error},
    {MailErrorKind::ReplayDetected, "ReplayDetected", "A replayed or out-of-order secure message was rejected.",
     "No action needed; the message was discarded.", RetryClass::Never, Severity::Security},
    {MailErrorKind::SearchUnavailable, "SearchUnavailable",
     "Search is unavailable while the vault is locked or rebuilding.",
     "Unlock the vault, or wait for the index to finish rebuilding.", RetryClass::Never, Severity::Info},
    {MailErrorKind::BackupIntegrityFailed, "BackupIntegrityFailed", "This backup failed its integrity check.",
     "Use a different backup file; this one is damaged or altered.", RetryClass::Never, Severity::Security},
    {MailErrorKind::ImportRejected, "ImportRejected", "This file was rejected by the import safety checks.",
     "Check the file, then retry the import.", RetryClass::Never, Severity::Error},
    {MailErrorKind::PolicyViolation, "PolicyViolation", "This action is blocked by the current security policy.",
     "Change the relevant setting if this action is intended.", RetryClass::Never, Severity::Error},
    {MailErrorKind::StorageFailure, "StorageFailure", "Local storage could not be read or written.",
     "Check available disk space and file permissions.", RetryClass::Transient, Severity::Error},
    {MailErrorKind::OperationCancelled, "OperationCancelled", "The operation was cancelled.",
     "Run the operation again if it is still needed.", RetryClass::Never, Severity::Info},
    {MailErrorKind::NetworkUnavailable, "NetworkUnavailable", "No network connection is available.",
     "Check the network connection; the operation will be retried automatically.", RetryClass::Transient,
     Severity::Error},
    {MailErrorKind::RateLimited, "RateLimited", "Too many attempts. Try again shortly.", "Wait, then try again.",
     RetryClass::AfterDelay, Severity::Warning},
    {MailErrorKind::Internal, "Internal", "Something went wrong.",
     "Retry; if it persists, report the correlation id below.", RetryClass::Never, Severity::Error},
}};

// `code` ends up in the diagnostic, while the message stays the kind's standard wording.
MailError build(MailErrorKind kind, std::string_view code) { return with_diagnostic(new_mail_error(kind), code); }

}  // namespace

// The index is not checked, so `kind` must be one of the table's kinds. The reference points into
// constant data and stays valid for the whole run.
const MailErrorKindInfo& kind_info(MailErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Each call draws a new random id, so two errors of the same kind can be told apart; the advice in
// the Internal row asks the user to report it. The texts are copied out of the table, which lets
// with_message change one error without affecting others.
MailError new_mail_error(MailErrorKind kind) {
  const MailErrorKindInfo& info = kind_info(kind);
  // Designated initialisers must follow the order in which MailError declares its members, so
  // reordering that struct means reordering these lines.
  return MailError{
      .code = kind,
      .message = std::string(info.message),
      .retryable = info.retryable,
      .severity = info.severity,
      .recommended_action = std::string(info.recommended_action),
      .correlation_id = new_uuid_v4().to_string(),
      .diagnostic = std::nullopt,
  };
}

// Takes the error by value and hands it back, so calls can be nested around new_mail_error. An
// earlier diagnostic is replaced, and the correlation id is kept. Empty text leaves a diagnostic
// that is present but empty, which differs from the nullopt of a new error.
MailError with_diagnostic(MailError error, std::string_view text) {
  error.diagnostic = truncate_with_ellipsis(text, kDiagnosticLimit);
  return error;
}

// Replaces the standard message of the kind. The recommended action, retry class and severity
// still come from the table, so the new text should fit them.
MailError with_message(MailError error, std::string_view text) {
  error.message = truncate_with_ellipsis(text, kMessageLimit);
  return error;
}

// `limit` counts bytes of the original text, not of the result: the ellipsis is added on top and
// takes three more bytes in UTF-8. Text of exactly `limit` bytes is returned unchanged.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Cutting at a fixed byte could split a character and leave invalid UTF-8. With a limit of 5,
  // "abcd€f" is cut to "abcd", since the euro sign covers bytes 4 to 6.
  std::string out(cut_at_char_boundary(text, limit));
  out += "\u2026";
  return out;
}

// Gives, for example, "[OperationCancelled] The operation was cancelled." The diagnostic and the
// correlation id are left out, so a caller that needs them must read them from the error itself. A
// text set through with_message appears in place of the standard one.
std::string format_mail_error(const MailError& error) {
  std::string out = "[";
  out += kind_name(error.code);
  out += "] ";
  out += error.message;
  return out;
}

// The view refers to the table's own text, so it may be kept without copying.
std::string_view kind_name(MailErrorKind kind) { return kind_info(kind).code; }

// The inverse of kind_name, found by scanning the table. The match is exact and case-sensitive:
// "RateLimited" is found, "ratelimited" gives nothing.
std::optional<MailErrorKind> kind_from_name(std::string_view name) {
  for (const auto& info : kKinds) {
    if (info.code == name) return info.kind;
  }
  return std::nullopt;
}

namespace {
// The position is the only link between a name and its RetryClass value: "AfterUserAction" stands
// at index 2, so that enumerator must have the value 2. A new enumerator needs its name added at
// the matching place and the array size raised.
constexpr std::array<std::string_view, 4> kRetryNames{"Transient", "AfterDelay", "AfterUserAction", "Never"};
// Bound to the values of Severity in the same way, from "Info" at 0 to "Security" at 3.
constexpr std::array<std::string_view, 4> kSeverityNames{"Info", "Warning", "Error", "Security"};
}  // namespace

// Unchecked index: `retry` must be a declared enumerator with a name in the array.
std::string_view retry_class_name(RetryClass retry) { return kRetryNames[static_cast<std::size_t>(retry)]; }

// Turns the matching position back into the enum value, so "Never" at index 3 becomes RetryClass
// 3. An unknown name gives nothing rather than a default, which leaves the choice of a fallback to
// the caller.
std::optional<RetryClass> retry_class_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRetryNames.size(); ++i) {
    if (kRetryNames[i] == name) return static_cast<RetryClass>(i);
  }
  return std::nullopt;
}

std::string_view severity_name(Severity severity) { return kSeverityNames[static_cast<std::size_t>(severity)]; }

// Exact match as well. "Error" is a severity name here, but retry_class_from_name would not find
// it, since the two name sets are separate.
std::optional<Severity> severity_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSeverityNames.size(); ++i) {
    if (kSeverityNames[i] == name) return static_cast<Severity>(i);
  }
  return std::nullopt;
}

// The only one of these six helpers whose kind is classed as Transient; the other five use kinds
// marked Never. Choosing a helper therefore also decides what the error says about retrying.
MailError storage_failure_error(std::string_view code) { return build(MailErrorKind::StorageFailure, code); }
MailError policy_violation_error(std::string_view code) { return build(MailErrorKind::PolicyViolation, code); }
// Carries severity Warning, as does message_parse_failed_error, while the remaining helpers
// produce Error.
MailError mime_limit_exceeded_error(std::string_view code) { return build(MailErrorKind::MimeLimitExceeded, code); }
MailError import_rejected_error(std::string_view code) { return build(MailErrorKind::ImportRejected, code); }
// The standard message says only that something went wrong, so `code` is what distinguishes one
// internal error from another.
MailError internal_error(std::string_view code) { return build(MailErrorKind::Internal, code); }
MailError message_parse_failed_error(std::string_view code) { return build(MailErrorKind::MessageParseFailed, code); }

}  // namespace larkspine::mail
