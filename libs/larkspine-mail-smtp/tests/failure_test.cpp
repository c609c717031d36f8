// g++ 12 reports a false maybe-uninitialized on optional members inside brace-built tables.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <larkspine/mail/smtp/transport.hpp>

#include <gtest/gtest.h>

namespace larkspine::mail::smtp {
namespace {

// The placeholder makes an absent diagnostic show up as a readable mismatch in the test output,
// instead of throwing when the optional is read.
std::string diagnostic_of(const MailError& error) { return error.diagnostic.value_or("<none>"); }

SmtpReply reply(std::uint16_t code, std::optional<std::string> enhanced = std::nullopt) {
  SmtpReply r;
  r.code = code;
  r.enhanced_code = std::move(enhanced);
  return r;
}

// The next two helpers wrap the same kind of reply and differ in the failure kind, which separates
// a reply that does not fit the stage from a server turning down the credentials.
SmtpFailure unexpected(std::uint16_t code, std::optional<std::string> enhanced = std::nullopt) {
  return {SmtpFailureKind::UnexpectedReply, reply(code, std::move(enhanced))};
}

SmtpFailure refused(std::uint16_t code, std::optional<std::string> enhanced = std::nullopt) {
  return {SmtpFailureKind::AuthenticationRefused, reply(code, std::move(enhanced))};
}

// Shared by a STARTTLS upgrade that did not complete and a TLS handshake that broke off, so both
// tests below hold the two paths to the same wording.
constexpr std::string_view kMessageA = "The connection could not be encrypted, so it was closed. Nothing was sent.";

struct MapCase {
  SmtpStage stage;
  SmtpFailure failure;
  MailErrorKind kind;
  std::string diagnostic;
};

TEST(SmtpFailureMapping, ByStageAndKind) {
  using K = SmtpFailureKind;
  using policy::CertificateOutcome;
  // The stage can outweigh the reply code: 552 means "too large" at EHLO but a rejected login at
  // AUTH. The enhanced code can outweigh the basic one: 554 with 5.3.4 counts as too large,
  // although a plain 550 is merely unexpected. For refused logins it picks the kind: 535 with
  // 5.7.8 is a failed login, 535 with 5.7.9 asks for an app password, and 5.7.11 means password
  // sign-in is disabled, whether it comes with 538 or 530.
  const std::vector<MapCase> cases = {
      {SmtpStage::Greeting, {K::IoFailure}, MailErrorKind::SmtpUnavailable, "smtp.greeting.io"},
      {SmtpStage::Greeting, {K::TimedOut}, MailErrorKind::SmtpUnavailable, "smtp.greeting.timeout"},
      {SmtpStage::Data, {K::TimedOut}, MailErrorKind::SmtpUnavailable, "smtp.data.timeout"},
      {SmtpStage::DataCommand, {K::IoFailure}, MailErrorKind::SmtpUnavailable, "smtp.data_command.io"},
      {SmtpStage::Envelope, {K::UnparseableReply}, MailErrorKind::SmtpUnavailable, "smtp.envelope.unparseable_reply"},
      {SmtpStage::Ehlo, unexpected(552), MailErrorKind::MimeLimitExceeded, "smtp.reply.too_large"},
      {SmtpStage::Ehlo, unexpected(550), MailErrorKind::SmtpUnavailable, "smtp.ehlo.unexpected_reply"},
      {SmtpStage::Ehlo, unexpected(554, "5.3.4"), MailErrorKind::MimeLimitExceeded, "smtp.reply.too_large"},
      {SmtpStage::Quit, unexpected(500), MailErrorKind::SmtpUnavailable, "smtp.quit.unexpected_reply"},
      {SmtpStage::Starttls, {K::TimedOut}, MailErrorKind::TlsDowngradeRefused, "smtp.starttls.upgrade_incomplete"},
      {SmtpStage::Starttls, unexpected(454), MailErrorKind::TlsDowngradeRefused,
       "smtp.starttls.advertised_but_refused"},
      {SmtpStage::Auth, {K::IoFailure}, MailErrorKind::SmtpUnavailable, "smtp.auth.io"},
      {SmtpStage::Auth, unexpected(552), MailErrorKind::AuthenticationFailed, "smtp.auth.rejected"},
      {SmtpStage::Auth, refused(535, "5.7.8"), MailErrorKind::AuthenticationFailed, "smtp.auth.rejected"},
      {SmtpStage::Auth, refused(534, "5.7.9"), MailErrorKind::AppPasswordRequired, "smtp.auth.rejected"},
      {SmtpStage::Auth, refused(535, "5.7.9"), MailErrorKind::AppPasswordRequired, "smtp.auth.rejected"},
      {SmtpStage::Auth, refused(538, "5.7.11"), MailErrorKind::PasswordSignInDisabled, "smtp.auth.rejected"},
      {SmtpStage::Auth, refused(530, "5.7.11"), MailErrorKind::PasswordSignInDisabled, "smtp.auth.rejected"},
      {SmtpStage::Auth, {K::UnanswerableChallenge}, MailErrorKind::AuthenticationFailed, "smtp.auth.rejected"},
      {SmtpStage::Auth,
       {K::NoUsableMechanism},
       MailErrorKind::PasswordSignInDisabled,
       "smtp.auth.no_supported_mechanism"},
      {SmtpStage::Greeting,
       {K::TlsHandshakeFailure, {}, CertificateOutcome::Expired},
       MailErrorKind::TlsValidationFailed,
       "tls.expired"},
  };
  for (const auto& c : cases) {
    const MailError error = map_smtp_error(c.stage, c.failure);
    EXPECT_EQ(error.code, c.kind) << c.diagnostic;
    EXPECT_EQ(diagnostic_of(error), c.diagnostic);
  }
  // The loop compares kinds and diagnostics, so the texts shown to the user are checked here, one
  // for each of the two fixed messages.
  EXPECT_EQ(map_smtp_error(SmtpStage::Starttls, {K::TimedOut}).message, kMessageA);
  EXPECT_EQ(map_smtp_error(SmtpStage::Ehlo, unexpected(552)).message,
            "The outgoing server refused this message as too large.");
}

TEST(SmtpFailureMapping, TlsOutcomes) {
  using policy::CertificateOutcome;
  // Each certificate outcome keeps a diagnostic of its own while the error kind stays the same, so
  // callers that need the precise reason have to read the diagnostic.
  const std::pair<CertificateOutcome, std::string> rows[] = {
      {CertificateOutcome::Expired, "tls.expired"},
      {CertificateOutcome::NotYetValid, "tls.not_yet_valid"},
      {CertificateOutcome::Revoked, "tls.revoked"},
      {CertificateOutcome::UntrustedRoot, "tls.untrusted_root"},
      {CertificateOutcome::HostnameMismatch, "tls.hostname_mismatch"},
      {CertificateOutcome::Other, "tls.other_failure"},
      {CertificateOutcome::None, "tls.other_failure"},  // an alert or protocol error
  };
  for (const auto& [outcome, code] : rows) {
    const auto error = map_smtp_tls_error({SmtpFailureKind::TlsHandshakeFailure, {}, outcome});
    EXPECT_EQ(error.code, MailErrorKind::TlsValidationFailed);
    EXPECT_EQ(diagnostic_of(error), code);
  }
  // These failures say nothing about the certificate, so they must not be reported as a validation
  // failure. They count as a connection that could not be encrypted, with one diagnostic for all
  // three.
  for (const auto kind :
       {SmtpFailureKind::TimedOut, SmtpFailureKind::IoFailure, SmtpFailureKind::TlsServerNameUnusable}) {
    const auto error = map_smtp_tls_error({kind});
    EXPECT_EQ(error.code, MailErrorKind::TlsDowngradeRefused);
    EXPECT_EQ(diagnostic_of(error), "smtp.tls.handshake_incomplete");
    EXPECT_EQ(error.message, kMessageA);
  }
}

TEST(EnvelopeAddress, Checks) {
  const std::string bad_chars = "smtp.envelope.address_contains_command_characters";
  // The length limit is exact: 250 letters plus "@b.c" make 254 bytes and pass, while 251 letters
  // make 255 and fail. The row with 150 + 1 + 149 + 2 = 302 bytes also holds a space, yet reports
  // the length, so length is tested before characters. A lone "@" passes, as no more than the
  // presence of the sign is asked for. The zero-width row splits its literal because the "b" that
  // follows would otherwise be read as another hex digit of the escape.
  const struct {
    std::string address;
    bool allow_empty;
    std::string diagnostic;  // empty: passes
  } cases[] = {
      {"bob@example.org", false, ""},
      {"@", false, ""},
      {"", true, ""},
      {"bo\xE2\x80\x8B"
       "b@example.org",
       false, ""},  // zero-width space is not white space
      {"", false, "smtp.envelope.recipient_empty"},
      {std::string(250, 'a') + "@b.c", false, ""},  // 254 bytes
      {std::string(251, 'a') + "@b.c", false, "smtp.envelope.address_too_long"},
      {std::string(150, 'a') + " " + std::string(149, 'b') + "@x", false, "smtp.envelope.address_too_long"},
      {"bob\xC2\xA0@example.org", false, bad_chars},
      {"<bob@example.org>", false, bad_chars},
      {"bob@example.org>\r\nRCPT TO:<eve@example.org", false, bad_chars},
      {"bob example", false, bad_chars},  // scanned fully before the "@" test
      {"bob.example.org", true, "smtp.envelope.address_not_a_mailbox"},
  };
  for (const auto& c : cases) {
    // The flag affects the empty address alone: "bob.example.org" is still refused with
    // allow_empty set, whereas "" passes with it and fails without it.
    const auto result = check_envelope_address(c.address, c.allow_empty);
    if (c.diagnostic.empty()) {
      EXPECT_TRUE(result) << c.address;
      // A passing address has no error to look at, so the row ends here; the checks below read
      // result.error().
      continue;
    }
    ASSERT_FALSE(result) << c.address;
    EXPECT_EQ(result.error().code, MailErrorKind::PolicyViolation);
    EXPECT_EQ(diagnostic_of(result.error()), c.diagnostic) << c.address;
  }
}

TEST(EnvelopeAddress, MailFromRefusal) {
  const auto permanent = mail_from_rejected_error(553);
  EXPECT_EQ(permanent.code, MailErrorKind::AccountConfigurationInvalid);
  EXPECT_EQ(diagnostic_of(permanent), "smtp.mail_from.rejected_permanently");
  // Of the codes tried, 553 alone counts as permanent. 250 and 354 are not refusals at all, but
  // they still map to the temporary error, so an odd reply does not blame the user's account
  // settings.
  for (const std::uint16_t code : {451, 250, 354}) {
    const auto other = mail_from_rejected_error(code);
    EXPECT_EQ(other.code, MailErrorKind::SmtpUnavailable);
    EXPECT_EQ(diagnostic_of(other), "smtp.mail_from.rejected_temporarily");
  }
}

}  // namespace
}  // namespace larkspine::mail::smtp
