/*
 * Builds mail errors that carry a diagnostic text; fail wraps one in std::unexpected, so a
 * function returning a Result can return it directly.
 */
#pragma once

#include <expected>
#include <string_view>

#include <larkspine/mail/core/error.hpp>

namespace larkspine::mail::openpgp::detail {

inline MailError pgp_error(MailErrorKind kind, std::string_view diagnostic) {
  return with_diagnostic(new_mail_error(kind), diagnostic);
}

inline std::unexpected<MailError> fail(MailErrorKind kind, std::string_view diagnostic) {
  return std::unexpected(pgp_error(kind, diagnostic));
}

}  // namespace larkspine::mail::openpgp::detail
