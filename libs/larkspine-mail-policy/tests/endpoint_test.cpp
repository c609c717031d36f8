/*
 * Pins down the policy decisions around a mail connection by calling the functions directly with
 * values. Endpoint tests cover how a host, port and TLS mode are normalised, refused or accepted
 * with warnings. Stage tests cover which actions each connection stage permits and how STARTTLS
 * moves between stages. The last test covers cleaning text for display. Refusals are compared by
 * error kind and diagnostic string, so changing either breaks these tests.
 */
#include <larkspine/mail/policy/hostname.hpp>

#include <gtest/gtest.h>

namespace larkspine::mail::policy {
namespace {

// The placeholder turns a missing diagnostic into a readable mismatch instead of an access to an
// empty optional.
std::string diagnostic_of(const MailError& error) { return error.diagnostic.value_or("<none>"); }

TEST(Endpoint, NormalisesHostAndKeepsCleanHostsWarningFree) {
  // Surrounding blanks go and letters are lowered, while port and mode come back unchanged.
  const auto endpoint = validate_transport_endpoint("  IMAP.Example.COM \t", 993, TlsMode::Implicit);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->host, "imap.example.com");
  EXPECT_TRUE(endpoint->warnings.empty());
  EXPECT_EQ(endpoint->port, 993);
  EXPECT_EQ(endpoint->security, TlsMode::Implicit);
}

// Kind and diagnostic are both listed because one kind covers several diagnostics.
struct RefusedHost {
  std::string host;
  std::uint16_t port;
  TlsMode mode;
  MailErrorKind kind;
  std::string diagnostic;
};

// A host of three blanks reports a bad length, which shows that trimming comes before the length
// check and that the length check comes before the one for whitespace.
TEST(Endpoint, RefusalsInOrder) {
  const std::string plaintext = "transport.plaintext_to_non_loopback";
  // "\xC2\x85" is the control character U+0085 in UTF-8. Those literals are split because a hex
  // escape takes in every hex digit that follows, and the "e" of "example" is one. The plaintext
  // rows include names that merely begin like a loopback host, so a prefix match would wrongly
  // accept them.
  const std::vector<RefusedHost> cases = {
      {std::string(254, 'a'), 25, TlsMode::Implicit, MailErrorKind::AccountConfigurationInvalid,
       "transport.host_length_invalid"},
      {"   ", 25, TlsMode::Implicit, MailErrorKind::AccountConfigurationInvalid, "transport.host_length_invalid"},
      {"mail example.com", 25, TlsMode::Implicit, MailErrorKind::AccountConfigurationInvalid,
       "transport.host_contains_whitespace_or_control"},
      {"mail\texample.com", 25, TlsMode::Implicit, MailErrorKind::AccountConfigurationInvalid,
       "transport.host_contains_whitespace_or_control"},
      {"mail\xC2\x85"
       "example.com",
       25, TlsMode::Implicit, MailErrorKind::AccountConfigurationInvalid,
       "transport.host_contains_whitespace_or_control"},
      {"mail\x7f"
       "example.com",
       25, TlsMode::Implicit, MailErrorKind::AccountConfigurationInvalid,
       "transport.host_contains_whitespace_or_control"},
      // the host is judged before the port
      {"bad host", 0, TlsMode::Implicit, MailErrorKind::AccountConfigurationInvalid,
       "transport.host_contains_whitespace_or_control"},
      {"mail.example.com", 0, TlsMode::Implicit, MailErrorKind::AccountConfigurationInvalid, "transport.port_zero"},
      {"localhost.", 25, TlsMode::PlaintextLocalhostOnly, MailErrorKind::TlsDowngradeRefused, plaintext},
      {"10.0.0.1", 25, TlsMode::PlaintextLocalhostOnly, MailErrorKind::TlsDowngradeRefused, plaintext},
      {"::ffff:127.0.0.1", 25, TlsMode::PlaintextLocalhostOnly, MailErrorKind::TlsDowngradeRefused, plaintext},
      {"mail.example.com", 25, TlsMode::PlaintextLocalhostOnly, MailErrorKind::TlsDowngradeRefused, plaintext},
      {"localhost.example.com", 25, TlsMode::PlaintextLocalhostOnly, MailErrorKind::TlsDowngradeRefused, plaintext},
      {"127.0.0.1.nip.io", 25, TlsMode::PlaintextLocalhostOnly, MailErrorKind::TlsDowngradeRefused, plaintext},
  };
  for (const auto& c : cases) {
    const auto result = validate_transport_endpoint(c.host, c.port, c.mode);
    ASSERT_FALSE(result) << c.host;
    EXPECT_EQ(result.error().code, c.kind) << c.host;
    EXPECT_EQ(diagnostic_of(result.error()), c.diagnostic) << c.host;
  }
  // The loop leaves the message unchecked, so its full wording is compared once here.
  const auto refused = validate_transport_endpoint("mail.example.com", 25, TlsMode::PlaintextLocalhostOnly);
  EXPECT_EQ(refused.error().message,
            "Unencrypted mail connections are only permitted to this computer. This server is not on this computer, "
            "so the connection was refused.");
}

TEST(Endpoint, LengthBoundaryAndTrimming) {
  // 253 bytes is the longest accepted host; the refusal table has the 254-byte counterpart.
  EXPECT_TRUE(validate_transport_endpoint(std::string(253, 'a'), 587, TlsMode::StartTlsRequired));
  EXPECT_TRUE(validate_transport_endpoint("\tmail.example.com\t", 587, TlsMode::StartTlsRequired));
  // 253 bytes of a multi-byte name count as bytes, not characters
  std::string wide;
  // Two bytes per pass give 127 characters in 254 bytes, so a limit counted in characters would
  // let this through.
  while (wide.size() + 2 <= 254) {
    wide += "\xC3\xA4";
  }
  EXPECT_FALSE(validate_transport_endpoint(wide, 587, TlsMode::StartTlsRequired));
}

// Plaintext is allowed for "localhost" in either case, the 127/8 block, and IPv6 loopback in short
// or written-out form, with or without brackets. None of these raises the IP address warning.
TEST(Endpoint, LoopbackHostsForPlaintext) {
  for (const char* host :
       {"localhost", "LocalHost", "127.0.0.1", "127.10.20.30", "::1", "[::1]", "[127.0.0.1]", "0:0:0:0:0:0:0:1"}) {
    const auto endpoint = validate_transport_endpoint(host, 2525, TlsMode::PlaintextLocalhostOnly);
    ASSERT_TRUE(endpoint) << host;
    EXPECT_TRUE(endpoint->warnings.empty()) << host;
    EXPECT_EQ(endpoint->security, TlsMode::PlaintextLocalhostOnly);
  }
}

// Whole lists are compared, so order and absence count as well as wording. The first case breaks
// both rules and lists the address warning before the port warning.
TEST(Endpoint, Warnings) {
  const std::string ip_warning =
      "This server is configured by IP address. Certificate validation will require the certificate to name that "
      "IP, which most mail providers do not issue.";
  const auto implicit = validate_transport_endpoint("192.0.2.10", 143, TlsMode::Implicit);
  ASSERT_TRUE(implicit);
  EXPECT_EQ(implicit->warnings,
            (std::vector<std::string>{
                ip_warning,
                "Port 143 is normally a plaintext-greeting port. Implicit TLS is still enforced; if the "
                "server does not expect it, the connection will fail rather than downgrade."}));
  // A loopback literal gets no address warning here either, so only the port warning remains.
  const auto starttls = validate_transport_endpoint("127.0.0.1", 993, TlsMode::StartTlsRequired);
  ASSERT_TRUE(starttls);
  EXPECT_EQ(starttls->warnings,
            (std::vector<std::string>{"Port 993 normally uses TLS from the first byte. STARTTLS is still required; "
                                      "if the server does not offer it, the connection will be refused."}));
  const auto v6 = validate_transport_endpoint("[2001:db8::1]", 465, TlsMode::Implicit);
  ASSERT_TRUE(v6);
  // The brackets survive normalisation, so code that uses the host must be able to handle them.
  EXPECT_EQ(v6->host, "[2001:db8::1]");
  EXPECT_EQ(v6->warnings, std::vector<std::string>{ip_warning});
}

TEST(TransportStage, ActionTable) {
  using A = TransportAction;
  using S = TransportStage;
  // RefusedA means the action came before encryption and is treated as a downgrade; RefusedB means
  // the stage does not permit it and is a policy violation.
  enum Verdict { Ok, RefusedA, RefusedB };
  const struct {
    S stage;
    // Indexed by the numeric value of the action, 0 to 3. Reordering the enumerators would
    // silently shift the columns, and a fifth action would go untested until the array and the
    // loop grow.
    Verdict verdicts[4];
  } rows[] = {
      {S::Plaintext, {Ok, Ok, Ok, RefusedA}},
      {S::StartTlsInProgress, {RefusedB, RefusedB, RefusedB, RefusedA}},
      {S::Tls, {Ok, Ok, RefusedB, Ok}},
      {S::LoopbackPlaintext, {Ok, Ok, RefusedB, Ok}},
  };
  // Read down the columns: the third action passes only in Plaintext, and the fourth only in Tls
  // and LoopbackPlaintext. During the STARTTLS handshake nothing is permitted.
  for (const auto& row : rows) {
    for (int a = 0; a < 4; ++a) {
      const auto result = check_transport_action(row.stage, static_cast<A>(a));
      SCOPED_TRACE(testing::Message() << "stage " << int(row.stage) << " action " << a);
      switch (row.verdicts[a]) {
        case Ok:
          EXPECT_TRUE(result);
          break;
        case RefusedA:
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error().code, MailErrorKind::TlsDowngradeRefused);
          EXPECT_EQ(diagnostic_of(result.error()), "transport.action_before_tls");
          EXPECT_EQ(result.error().message, "The connection is not encrypted yet, so nothing was sent to the server.");
          break;
        case RefusedB:
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error().code, MailErrorKind::PolicyViolation);
          EXPECT_EQ(diagnostic_of(result.error()), "transport.action_not_permitted");
          break;
      }
    }
  }
}

TEST(TransportStage, StartTlsTransitions) {
  // With implicit TLS a missing STARTTLS offer does not matter; when STARTTLS is required, the
  // same missing offer is refused.
  EXPECT_EQ(require_starttls_offer(TlsMode::Implicit, TlsMode::Implicit, false).value(), TlsMode::Implicit);
  const auto missing = require_starttls_offer(TlsMode::StartTlsRequired, TlsMode::StartTlsRequired, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(diagnostic_of(missing.error()), "transport.starttls_not_advertised");
  EXPECT_EQ(missing.error().code, MailErrorKind::TlsDowngradeRefused);

  // The one legal path runs Plaintext, StartTlsInProgress, Tls. Starting from Tls, or completing
  // from Plaintext, gives an error.
  EXPECT_EQ(begin_starttls(TransportStage::Plaintext).value(), TransportStage::StartTlsInProgress);
  EXPECT_EQ(diagnostic_of(begin_starttls(TransportStage::Tls).error()), "transport.starttls_from_invalid_stage");

  EXPECT_EQ(complete_starttls(TransportStage::StartTlsInProgress, {}).value(), TransportStage::Tls);
  // A failed handshake comes back as the same error, so its cause is not replaced by a general
  // STARTTLS failure.
  const auto handshake_failed = tls_validation_failed_error("tls.expired");
  const auto failed = complete_starttls(TransportStage::StartTlsInProgress, std::unexpected(handshake_failed));
  EXPECT_EQ(failed.error(), handshake_failed);
  const auto wrong_stage = complete_starttls(TransportStage::Plaintext, {});
  EXPECT_EQ(diagnostic_of(wrong_stage.error()), "transport.starttls_completed_from_invalid_stage");
}

// Runs of blanks shrink to one, the ends are trimmed, and invisible characters vanish without
// leaving a gap. The cap counts 200 non-blank characters: 150 "a", a blank and 100 "b" keep 50 of
// the "b", for 201 in total.
TEST(DisplayText, Sanitising) {
  EXPECT_EQ(sanitize_display_text("  550\xE2\x80\x8B  mailbox\tunavailable \r\n"), "550 mailbox unavailable");
  // Text made up only of direction controls has nothing to show, so the result is nullopt and not
  // an empty string.
  EXPECT_EQ(sanitize_display_text("\xE2\x80\xAE\xE2\x80\xAC"), std::nullopt);
  EXPECT_EQ(sanitize_display_text(""), std::nullopt);
  EXPECT_EQ(sanitize_display_text(std::string(300, 'x')), std::string(200, 'x'));
  // blanks do not count towards the 200, and a dropped character joins its neighbours
  EXPECT_EQ(sanitize_display_text(std::string(150, 'a') + " " + std::string(100, 'b')),
            std::string(150, 'a') + " " + std::string(50, 'b'));
  // Only the escape byte is dropped. The rest of the colour sequence, "[31m", stays as ordinary
  // text.
  EXPECT_EQ(sanitize_display_text("ab\xC2\xAD"
                                  "cd\x1b[31m"),
            "abcd[31m");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD and not dropped.
  EXPECT_EQ(sanitize_display_text("\xFF ok"), "\xEF\xBF\xBD ok");
  // a broken sequence is one U+FFFD and keeps the letter after it; a real U+FFFD passes
  EXPECT_EQ(sanitize_display_text("a\xE2\x80"
                                  "b \xEF\xBF\xBD"),
            "a\xEF\xBF\xBD"
            "b \xEF\xBF\xBD");
}

}  // namespace
}  // namespace larkspine::mail::policy
