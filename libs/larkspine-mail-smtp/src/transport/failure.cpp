/*
 * Turns a failure in an SMTP session into the one MailError a caller sees, with a stable
 * diagnostic such as smtp.data.timeout. map_smtp_error first settles the kinds that mean the same
 * at any stage (sign-in and TLS), then the STARTTLS and AUTH stages that need their own error
 * kind, and last joins a stage prefix to a suffix. Certificate verdicts go through
 * map_smtp_tls_error, and check_envelope_address judges local input by the same error type.
 * Nothing here keeps state, and the server's reply text is not copied into an error; its codes
 * alone are read.
 */
#include <larkspine/mail/smtp/transport.hpp>

#include <larkspine/mail/core/text.hpp>

#include <string>

namespace larkspine::mail::smtp {
namespace {

// Message A of the TLS rows.
constexpr std::string_view kNotEncrypted = "The connection could not be encrypted, so it was closed. Nothing was sent.";

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// stage added later; the final return covers values outside the enum.
std::string_view stage_prefix(SmtpStage stage) {
  switch (stage) {
    case SmtpStage::Greeting:
      return "smtp.greeting";
    case SmtpStage::Ehlo:
      return "smtp.ehlo";
    case SmtpStage::Starttls:
      return "smtp.starttls";
    case SmtpStage::Auth:
      return "smtp.auth";
    case SmtpStage::Envelope:
      return "smtp.envelope";
    case SmtpStage::Data:
      return "smtp.data";
    case SmtpStage::Quit:
      return "smtp.quit";
    // Kept apart from "smtp.data" so that a timeout before the go-ahead reads
    // smtp.data_command.timeout, and one after it smtp.data.timeout.
    case SmtpStage::DataCommand:
      return "smtp.data_command";
  }
  return "smtp";
}

MailError error_with(MailErrorKind kind, std::string_view diagnostic) {
  return with_diagnostic(new_mail_error(kind), truncate_with_ellipsis(diagnostic, kDiagnosticLimit));
}

// Replaces the message that new_mail_error sets for the kind. Message and diagnostic have the same
// type, so swapping them would still compile: the message comes first.
MailError error_with(MailErrorKind kind, std::string_view message, std::string_view diagnostic) {
  return with_message(error_with(kind, diagnostic), message);
}

// Only the error kind depends on the server's codes; the diagnostic stays the same. Without a
// reply, or with codes not tested here such as 535, it remains AuthenticationFailed.
MailError auth_refusal(const std::optional<SmtpReply>& reply) {
  MailErrorKind kind = MailErrorKind::AuthenticationFailed;
  if (reply) {
    const std::string enhanced = reply->enhanced_code.value_or("");
    // The first match wins: a 538 reply that carries 5.7.9 asks for an app password and is not
    // reported as password sign-in disabled.
    if (enhanced == "5.7.9" || reply->code == 534) {
      kind = MailErrorKind::AppPasswordRequired;
    } else if (reply->code == 538 || enhanced == "5.7.11") {
      kind = MailErrorKind::PasswordSignInDisabled;
    }
  }
  return error_with(kind, "smtp.auth.rejected");
}

// Takes decoded code points, not bytes: 0x80 to 0x9F are control characters as code points, but
// ordinary continuation bytes inside UTF-8 text.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_size_refusal(const SmtpReply& reply) {
  // A missing enhanced code compares unequal, so a bare 554 is no size refusal while 554 with
  // 5.3.4 is.
  return reply.code == 552 || reply.enhanced_code == "5.2.3" || reply.enhanced_code == "5.3.4";
}

MailError smtp_unavailable_error(std::string_view diagnostic) {
  return with_diagnostic(new_mail_error(MailErrorKind::SmtpUnavailable), diagnostic);
}

MailError smtp_message_too_large_error(std::string_view diagnostic) {
  return with_diagnostic(with_message(new_mail_error(MailErrorKind::MimeLimitExceeded),
                                      "The outgoing server refused this message as too large."),
                         diagnostic);
}

// The prefix comes without a trailing dot: "smtp.data" gives "smtp.data.unexpected_reply".
MailError smtp_unexpected_reply_error(std::string_view prefix) {
  return smtp_unavailable_error(truncate_with_ellipsis(std::string(prefix) + ".unexpected_reply", kDiagnosticLimit));
}

MailError map_smtp_tls_error(const SmtpFailure& failure) {
  // The certificate verdict means something for a failed handshake alone. Other kinds, such as an
  // unusable server name, are reported as a connection that could not be encrypted.
  if (failure.kind != SmtpFailureKind::TlsHandshakeFailure) {
    return error_with(MailErrorKind::TlsDowngradeRefused, kNotEncrypted, "smtp.tls.handshake_incomplete");
  }
  using policy::CertificateOutcome;
  switch (failure.certificate) {
    case CertificateOutcome::Expired:
      return policy::tls_validation_failed_error("tls.expired");
    case CertificateOutcome::NotYetValid:
      return policy::tls_validation_failed_error("tls.not_yet_valid");
    case CertificateOutcome::Revoked:
      return policy::tls_validation_failed_error("tls.revoked");
    case CertificateOutcome::UntrustedRoot:
      return policy::tls_validation_failed_error("tls.untrusted_root");
    case CertificateOutcome::HostnameMismatch:
      return policy::tls_validation_failed_error("tls.hostname_mismatch");
    // A handshake can fail without any verdict on the certificate; that case shares the general
    // diagnostic with Other.
    case CertificateOutcome::None:
    case CertificateOutcome::Other:
      break;
  }
  return policy::tls_validation_failed_error("tls.other_failure");
}

MailError map_smtp_error(SmtpStage stage, const SmtpFailure& failure) {
  switch (failure.kind) {
    case SmtpFailureKind::AuthenticationRefused:
      return auth_refusal(failure.reply);
    // Same kind and diagnostic as a plain refusal, but the reply's codes are not consulted.
    case SmtpFailureKind::UnanswerableChallenge:
      return error_with(MailErrorKind::AuthenticationFailed, "smtp.auth.rejected");
    case SmtpFailureKind::NoUsableMechanism:
      return error_with(MailErrorKind::PasswordSignInDisabled, "smtp.auth.no_supported_mechanism");
    case SmtpFailureKind::TlsHandshakeFailure:
    case SmtpFailureKind::TlsServerNameUnusable:
      return map_smtp_tls_error(failure);
    // Four kinds get past this switch: I/O failure, timeout, unparseable reply and unexpected
    // reply. What they mean depends on the stage.
    default:
      break;
  }

  // Has to come before the general mapping. Otherwise a timeout during the upgrade would read as
  // an unavailable server, when the point is that the connection did not become encrypted.
  if (stage == SmtpStage::Starttls) {
    // The server answered and said no; the return below covers an upgrade that broke off without a
    // usable answer.
    if (failure.kind == SmtpFailureKind::UnexpectedReply) {
      return error_with(MailErrorKind::TlsDowngradeRefused, "smtp.starttls.advertised_but_refused");
    }
    return error_with(MailErrorKind::TlsDowngradeRefused, kNotEncrypted, "smtp.starttls.upgrade_incomplete");
  }
  // Limited to a reply that did arrive. A timeout during sign-in falls through to
  // smtp.auth.timeout, so a network problem is not shown as a wrong password.
  if (stage == SmtpStage::Auth && failure.kind == SmtpFailureKind::UnexpectedReply) {
    return error_with(MailErrorKind::AuthenticationFailed, "smtp.auth.rejected");
  }

  const std::string prefix(stage_prefix(stage));
  switch (failure.kind) {
    case SmtpFailureKind::IoFailure:
      return smtp_unavailable_error(truncate_with_ellipsis(prefix + ".io", kDiagnosticLimit));
    case SmtpFailureKind::TimedOut:
      return smtp_unavailable_error(truncate_with_ellipsis(prefix + ".timeout", kDiagnosticLimit));
    case SmtpFailureKind::UnparseableReply:
      return smtp_unavailable_error(truncate_with_ellipsis(prefix + ".unparseable_reply", kDiagnosticLimit));
    case SmtpFailureKind::UnexpectedReply:
      // Tested at whichever stage is left by now, so a 552 to the envelope and one to the data
      // give the same diagnostic, without the stage.
      if (failure.reply && is_size_refusal(*failure.reply)) {
        return smtp_message_too_large_error("smtp.reply.too_large");
      }
      return smtp_unexpected_reply_error(prefix);
    default:
      break;
  }
  return smtp_unexpected_reply_error(prefix);
}

Result<void> check_envelope_address(std::string_view address, bool allow_empty) {
  // An empty address is the null sender of SMTP, written <>. It has to be answered here, as it
  // would fail the '@' test below.
  if (address.empty()) {
    if (allow_empty) {
      return {};
    }
    return std::unexpected(error_with(MailErrorKind::PolicyViolation,
                                      "A message cannot be submitted without a recipient address.",
                                      "smtp.envelope.recipient_empty"));
  }
  // Counts bytes, not characters: 254 pass and 255 do not, and a non-ASCII letter counts for two
  // or more.
  if (address.size() >= 255) {
    return std::unexpected(error_with(MailErrorKind::PolicyViolation,
                                      "A recipient address is longer than the mail standard allows.",
                                      "smtp.envelope.address_too_long"));
  }
  for (std::size_t pos = 0; pos < address.size();) {
    const Utf8Char decoded = decode_utf8_char(address, pos);
    pos += decoded.length;
    const char32_t c = decoded.code_point;
    // A CR LF in an address would end the command line and start another, and '>' would close the
    // path early. Working on decoded characters also catches white space outside ASCII.
    if (is_control(c) || is_white_space(c) || c == '<' || c == '>') {
      return std::unexpected(
          error_with(MailErrorKind::PolicyViolation,
                     "An address contains characters that are not valid in an address. Nothing was sent to the server.",
                     "smtp.envelope.address_contains_command_characters"));
    }
  }
  // Asks just for the presence of an '@', not for what stands on either side of it.
  if (address.find('@') == std::string_view::npos) {
    return std::unexpected(error_with(MailErrorKind::PolicyViolation, "An address is not a complete mailbox address.",
                                      "smtp.envelope.address_not_a_mailbox"));
  }
  return {};
}

MailError mail_from_rejected_error(std::uint16_t code) {
  // A 550 blames the account's settings, a 451 the server. Codes outside 500 to 599 all count as
  // temporary.
  if (code >= 500 && code <= 599) {
    return error_with(MailErrorKind::AccountConfigurationInvalid,
                      "The server refused this account's sending address. Check the address configured for this "
                      "account.",
                      "smtp.mail_from.rejected_permanently");
  }
  return smtp_unavailable_error("smtp.mail_from.rejected_temporarily");
}

}  // namespace larkspine::mail::smtp
