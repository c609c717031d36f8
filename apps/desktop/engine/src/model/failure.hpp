#pragma once

// What a failure's retry class says about the moment: whether trying again
// later may succeed with nothing changed on the user's side.

#include <larkspine/mail/core/error.hpp>

namespace larkspine::mail::desktop {

// An outage or a server asking to wait (Transient or AfterDelay): the cache
// may answer instead, a change may be queued, a replay waits for the next pass.
[[nodiscard]] inline bool fails_only_for_now(const MailError& error) {
  return error.retryable == RetryClass::Transient || error.retryable == RetryClass::AfterDelay;
}

// The account's login or the server's TLS check refused: nothing about the
// work itself, and nothing done yet; once the user mends the password or the
// server its certificate, the same work goes through.
[[nodiscard]] inline bool refused_login_or_tls(const MailError& error) {
  switch (error.code) {
    case MailErrorKind::AuthenticationFailed:
    case MailErrorKind::AppPasswordRequired:
    case MailErrorKind::PasswordSignInDisabled:
    case MailErrorKind::MailAccessDisabledByProvider:
    case MailErrorKind::OAuthFailed:
    case MailErrorKind::TlsValidationFailed:
    case MailErrorKind::TlsDowngradeRefused:
      return true;
    default:
      return false;
  }
}

}  // namespace larkspine::mail::desktop
