// The one error record every fallible operation returns.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail {

// The values run from 0 to 32 in this order, with no explicit numbers, so inserting a kind shifts
// those after it.
enum class MailErrorKind {
  VaultLocked,
  VaultPassphraseInvalid,
  AccountConfigurationInvalid,
  AuthenticationFailed,
  AppPasswordRequired,
  PasswordSignInDisabled,
  MailAccessDisabledByProvider,
  TlsValidationFailed,
  TlsDowngradeRefused,
  ImapUnavailable,
  SmtpUnavailable,
  OAuthFailed,
  MailboxStateInvalid,
  UidValidityChanged,
  MessageParseFailed,
  MimeLimitExceeded,
  AttachmentIntegrityFailed,
  AttachmentTooLarge,
  EncryptionKeyMissing,
  EncryptionRequired,
  SignatureInvalid,
  RecipientKeyChanged,
  RelayUnavailable,
  ReplayDetected,
  SearchUnavailable,
  BackupIntegrityFailed,
  ImportRejected,
  PolicyViolation,
  StorageFailure,
  OperationCancelled,
  NetworkUnavailable,
  RateLimited,
  Internal,
};

// Not derived from the enum: adding or removing a kind means changing this number by hand.
inline constexpr std::size_t kMailErrorKindCount = 33;

enum class RetryClass { Transient, AfterDelay, AfterUserAction, Never };
enum class Severity { Info, Warning, Error, Security };

// A plain record whose fields can be set directly.
struct MailError {
  MailErrorKind code;
  std::string message;
  RetryClass retryable;
  Severity severity;
  std::string recommended_action;
  std::string correlation_id;
  std::optional<std::string> diagnostic;

  // Compares every field, the correlation id included, so two errors of the same kind with
  // different ids are not equal.
  bool operator==(const MailError&) const = default;
};

// Holds either a T or a MailError. Test it before using * or error(), since reading the side it
// does not hold is undefined.
template <class T>
using Result = std::expected<T, MailError>;

// Limits of the two replaceable texts.
inline constexpr std::size_t kDiagnosticLimit = 512;
inline constexpr std::size_t kMessageLimit = 256;

// The one constructor: table texts and classes of the kind, a fresh correlation id.
[[nodiscard]] MailError new_mail_error(MailErrorKind kind);
// Both functions take the error by value and return the changed one. The caller's own object stays
// as it was unless it is moved in, so the result must be used.
[[nodiscard]] MailError with_diagnostic(MailError error, std::string_view text);
[[nodiscard]] MailError with_message(MailError error, std::string_view text);

// Cuts at the last character boundary not past `limit` bytes and appends "…".
[[nodiscard]] std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

// "[Code] message".
[[nodiscard]] std::string format_mail_error(const MailError& error);

// Each enum has a pair of functions, one to its name and one back. The way back returns an
// optional because a text need not name a value.
[[nodiscard]] std::string_view kind_name(MailErrorKind kind);
[[nodiscard]] std::optional<MailErrorKind> kind_from_name(std::string_view name);
[[nodiscard]] std::string_view retry_class_name(RetryClass retry);
[[nodiscard]] std::optional<RetryClass> retry_class_from_name(std::string_view name);
[[nodiscard]] std::string_view severity_name(Severity severity);
[[nodiscard]] std::optional<Severity> severity_from_name(std::string_view name);

// The kind's fixed table row.
struct MailErrorKindInfo {
  // The texts in a row are views, so the row does not own them and their storage must outlive it.
  MailErrorKind kind;
  std::string_view code;
  std::string_view message;
  std::string_view recommended_action;
  RetryClass retryable;
  Severity severity;
};
[[nodiscard]] const MailErrorKindInfo& kind_info(MailErrorKind kind);

// Per-kind builders: the kind's error with `code` as its diagnostic.
[[nodiscard]] MailError storage_failure_error(std::string_view code);
// The argument becomes the diagnostic text; the record's own code field is the kind named by the
// function.
[[nodiscard]] MailError policy_violation_error(std::string_view code);
[[nodiscard]] MailError mime_limit_exceeded_error(std::string_view code);
[[nodiscard]] MailError import_rejected_error(std::string_view code);
[[nodiscard]] MailError internal_error(std::string_view code);
[[nodiscard]] MailError message_parse_failed_error(std::string_view code);

}  // namespace larkspine::mail
