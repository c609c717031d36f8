// Connection set-up against a scripted peer: what the client wrote, byte for
// byte, and how each server behaviour ends.
#include <gtest/gtest.h>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/imap/session.hpp"
#include "larkspine/mail/policy/test_pki.hpp"
#include "larkspine/mail/policy/trust_for_testing.hpp"
#include "session_support.hpp"

namespace larkspine::mail::imap {
namespace {

using namespace std::chrono_literals;
using testing::kLoginLine;
using testing::PeerStep;
using testing::ScriptedPeer;

// Outcome of one scripted connection. An empty error means both the login and the session body
// went through; capabilities keep their default unless the body ran, since only the body fills
// them.
struct Attempt {
  std::optional<MailError> error;
  ImapCapabilities capabilities;
  std::string client_wrote;
};

// Runs one login against a fresh peer and gathers everything the tests compare. The config is
// taken by value because its port is overwritten here, which is why callers pass
// loopback_config(0).
Attempt attempt(std::vector<PeerStep> script, ImapSessionConfig config, std::string_view secret = "secret",
                std::optional<policy::testing::KeyAndCert> identity = std::nullopt, bool implicit_tls = false) {
  // The peer has to exist before the config is complete, because it supplies the port the client
  // connects to.
  ScriptedPeer peer(std::move(script), identity, implicit_tls);
  config.port = peer.port();
  Attempt out;
  out.error =
      testing::with_session(config, testing::password(secret), [&](ImapSession& session) -> asio::awaitable<void> {
        // Copied out inside the body, the only place where the session can be reached; the error
        // and the transcript are collected outside it.
        out.capabilities = session.capabilities;
        co_return;
      });
  // Read after with_session has returned, so the transcript also covers whatever the client wrote
  // while the session was ending.
  out.client_wrote = peer.received();
  return out;
}

// Maps success to "ok" and an error without a diagnostic to an empty string, so such an error can
// never pass for a success in a comparison.
std::string diagnostic_of(const Attempt& a) { return a.error ? a.error->diagnostic.value_or("") : "ok"; }

TEST(LoginDialogue, PlaintextLoopbackLogin) {
  // Capabilities in the LOGIN OK are used; no CAPABILITY command follows.
  auto done = attempt(testing::login_steps("IMAP4rev1 IDLE MOVE"), testing::loopback_config(0));
  EXPECT_EQ(diagnostic_of(done), "ok");
  EXPECT_EQ(done.client_wrote, kLoginLine);
  EXPECT_TRUE(done.capabilities.idle && done.capabilities.move);
  // Names are compared in upper case and in set order: the server wrote IMAP4rev1 first, and the
  // set holds IMAP4REV1 between IDLE and MOVE.
  EXPECT_EQ(done.capabilities.items, (std::set<std::string>{"IDLE", "IMAP4REV1", "MOVE"}));

  // Without them the client asks with the next tag; other untagged data is skipped.
  auto asked = attempt({PeerStep::send("* OK [CAPABILITY IMAP4rev1 IGNORED] hi\r\n"), PeerStep::read_line(),
                        PeerStep::send("* 3 EXISTS\r\nA0001 OK done\r\n"), PeerStep::read_line(),
                        PeerStep::send("* CAPABILITY IMAP4rev1 UIDPLUS\r\n* OK noise\r\n* CAPABILITY UIDPLUS Move\r\n"
                                       "A0002 OK done\r\n")},
                       testing::loopback_config(0));
  EXPECT_EQ(diagnostic_of(asked), "ok");
  // LOGIN used up A0001, so the CAPABILITY command carries A0002.
  EXPECT_EQ(asked.client_wrote, std::string(kLoginLine) + "A0002 CAPABILITY\r\n");
  // Both CAPABILITY lines are merged and the repeated UIDPLUS counts once. IGNORED, which only the
  // greeting before the login named, must not survive into the result.
  EXPECT_EQ(asked.capabilities.items, (std::set<std::string>{"IMAP4REV1", "MOVE", "UIDPLUS"}));
}

TEST(LoginDialogue, PasswordQuotingAndLineBreaks) {
  // Created before the first attempt, so that the log records of both logins are caught for the
  // checks at the end.
  log::CaptureForTesting capture;
  auto quoted = attempt(testing::login_steps(), testing::loopback_config(0), "p\"a\\ss");
  // The password has six characters, p"a\ss. The quote and the backslash each gain a backslash
  // inside the quoted string, which makes eight on the wire.
  EXPECT_EQ(quoted.client_wrote, "A0001 LOGIN \"user\" \"p\\\"a\\\\ss\"\r\n");

  // Sent as it stands, the line break would end the LOGIN line and turn the rest of the password
  // into a command of its own. The script therefore reads to the end and expects nothing at all.
  auto broken = attempt({PeerStep::send("* OK ready\r\n"), PeerStep::read_to_end()}, testing::loopback_config(0),
                        "pass\r\nA0002 LOGOUT");
  EXPECT_EQ(broken.error->code, MailErrorKind::PolicyViolation);
  EXPECT_EQ(diagnostic_of(broken), "imap.login.argument_rejected");
  EXPECT_EQ(broken.client_wrote, "");
  // The log must name the refusal by its diagnostic but hold neither password, checked here by the
  // raw text of the first and the start of the second.
  EXPECT_FALSE(capture.contains_text("p\"a\\ss"));
  EXPECT_FALSE(capture.contains_text("pass\r\n"));
  EXPECT_TRUE(capture.find("imap.login.argument_rejected"));
}

TEST(LoginDialogue, GreetingsAndRefusals) {
  // One server behaviour and how it must end. The timeout stands last with a default, so that only
  // the "silent" row has to give one.
  struct Case {
    const char* name;
    std::vector<PeerStep> script;
    MailErrorKind kind;
    const char* diagnostic;
    std::string client_wrote;
    // Generous, so a loaded machine cannot fail a step; short only where the deadline is tested.
    std::chrono::milliseconds timeout = 20s;
  };
  // A std::string copy, so that the last row can append the CAPABILITY line to it with +.
  const std::string login(kLoginLine);
  // Rows that fail at the greeting expect an empty transcript: no password leaves the client
  // before a proper OK greeting. The three NO rows share the diagnostic imap.login.refused and
  // differ only in the kind, which follows from the response code and the server's wording. In
  // "bye then close" the script ends after the BYE, and the outcome is the lost connection, not
  // the BYE itself.
  std::vector<Case> cases = {
      {"preauth",
       {PeerStep::send("* PREAUTH [CAPABILITY IMAP4rev1] welcome\r\n"), PeerStep::read_to_end()},
       MailErrorKind::AccountConfigurationInvalid,
       "imap.greeting.preauth_unsupported",
       ""},
      {"bye",
       {PeerStep::send("* BYE go away\r\n"), PeerStep::read_to_end()},
       MailErrorKind::ImapUnavailable,
       "imap.greeting.not_a_greeting",
       ""},
      {"tagged",
       {PeerStep::send("A0001 OK [CAPABILITY IMAP4rev1] early\r\n"), PeerStep::read_to_end()},
       MailErrorKind::ImapUnavailable,
       "imap.greeting.not_a_greeting",
       ""},
      {"closed", {PeerStep::close()}, MailErrorKind::ImapUnavailable, "imap.greeting.connection_lost", ""},
      {"garbage",
       {PeerStep::send("HELLO\r\n"), PeerStep::read_to_end()},
       MailErrorKind::ImapUnavailable,
       "imap.greeting.io.InvalidData",
       ""},
      // The peer says nothing and only notices the client giving up.
      {"silent", {PeerStep::read_to_end()}, MailErrorKind::NetworkUnavailable, "imap.greeting.timeout", "", 300ms},
      {"app password",
       {PeerStep::send("* OK hi\r\n"), PeerStep::read_line(),
        PeerStep::send("A0001 NO [AUTHENTICATIONFAILED] Use an Application-Specific Password\r\n")},
       MailErrorKind::AppPasswordRequired,
       "imap.login.refused",
       login},
      {"imap disabled",
       {PeerStep::send("* OK hi\r\n"), PeerStep::read_line(), PeerStep::send("A0001 NO IMAP access is disabled\r\n")},
       MailErrorKind::MailAccessDisabledByProvider,
       "imap.login.refused",
       login},
      {"foreign tag refusal ends the login",
       {PeerStep::send("* OK hi\r\n"), PeerStep::read_line(), PeerStep::send("X9 NO [AUTHENTICATIONFAILED] nope\r\n")},
       MailErrorKind::AuthenticationFailed,
       "imap.login.refused",
       login},
      {"bad",
       {PeerStep::send("* OK hi\r\n"), PeerStep::read_line(), PeerStep::send("A0001 BAD what\r\n")},
       MailErrorKind::MailboxStateInvalid,
       "imap.login.rejected_as_malformed",
       login},
      {"odd completion",
       {PeerStep::send("* OK hi\r\n"), PeerStep::read_line(), PeerStep::send("A0001 PREAUTH what\r\n")},
       MailErrorKind::ImapUnavailable,
       "imap.login.io.Other",
       login},
      {"bye then close",
       {PeerStep::send("* OK hi\r\n"), PeerStep::read_line(), PeerStep::send("* BYE shutting down\r\n")},
       MailErrorKind::ImapUnavailable,
       "imap.login.connection_lost",
       login},
      {"capability refused after login",
       {PeerStep::send("* OK hi\r\n"), PeerStep::read_line(), PeerStep::send("A0001 OK in\r\n"), PeerStep::read_line(),
        PeerStep::send("A0002 NO not now\r\n")},
       MailErrorKind::MailboxStateInvalid,
       "imap.capability.refused",
       login + "A0002 CAPABILITY\r\n"},
  };
  // Not const, because each script is moved into its peer; the other fields of the row are still
  // read afterwards.
  for (Case& c : cases) {
    auto config = testing::loopback_config(0);
    config.operation_timeout = c.timeout;
    auto outcome = attempt(std::move(c.script), config);
    // An ASSERT, since the next line dereferences the error; a login that succeeds by mistake
    // stops the test here.
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(outcome.error->code, c.kind) << c.name;
    EXPECT_EQ(diagnostic_of(outcome), c.diagnostic) << c.name;
    EXPECT_EQ(outcome.client_wrote, c.client_wrote) << c.name;
  }
}

TEST(LoginDialogue, ConnectFailures) {
  // Nothing listens on the port of a peer that is gone.
  std::uint16_t port = 0;
  {
    ScriptedPeer gone({});
    // Copied out before the inner scope ends and destroys the peer, as the port number is used
    // after that.
    port = gone.port();
    testing::run_coroutine([&]() -> asio::awaitable<void> {
      // The result is dropped on purpose: the peer merely gets a client before it goes away, and
      // whether that connection worked plays no part in the checks.
      auto connection = co_await policy::Connection::connect("127.0.0.1", port, policy::deadline_after(1s));
      (void)connection;
    });
  }
  auto config = testing::loopback_config(port);
  std::optional<MailError> error = testing::with_session(config, testing::password("secret"),
                                                         [](ImapSession&) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->diagnostic, "imap.connect.io.ConnectionRefused");

  // Plaintext only to this computer: a non-loopback host is refused before any lookup.
  config.host = "mail.example.com";
  // The same config with only the host changed. The transport.* diagnostic, instead of
  // imap.connect.*, shows that the refusal comes from the transport rule and not from a failed
  // connection.
  error = testing::with_session(config, testing::password("secret"),
                                [](ImapSession&) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, MailErrorKind::TlsDowngradeRefused);
  EXPECT_EQ(error->diagnostic, "transport.plaintext_to_non_loopback");
}

TEST(LoginDialogue, OAuthBearer) {
  log::CaptureForTesting capture;
  // Does the work of attempt() for a token credential, as attempt() can only log in with a
  // password. The capabilities of the result stay at their default here.
  auto run = [](std::vector<PeerStep> script) {
    ScriptedPeer peer(std::move(script));
    auto config = testing::loopback_config(peer.port());
    Attempt out;
    out.error = testing::with_session(config, ImapCredential{ImapCredential::Kind::OAuthAccessToken, SecretText("tok")},
                                      [](ImapSession&) -> asio::awaitable<void> { co_return; });
    out.client_wrote = peer.received();
    return out;
  };
  // base64("user=user\x01auth=Bearer tok\x01\x01")
  const std::string initial = "dXNlcj11c2VyAWF1dGg9QmVhcmVyIHRvawEB\r\n";
  auto accepted = run({PeerStep::send("* OK hi\r\n"), PeerStep::read_line(), PeerStep::send("+ \r\n"),
                       PeerStep::read_line(), PeerStep::send("A0001 OK [CAPABILITY IMAP4rev1 MOVE] in\r\n")});
  EXPECT_EQ(diagnostic_of(accepted), "ok");
  // The token follows only after the server's "+", never on the AUTHENTICATE line itself.
  EXPECT_EQ(accepted.client_wrote, "A0001 AUTHENTICATE XOAUTH2\r\n" + initial);

  // An error challenge is answered with an empty line; the NO that follows is OAuthFailed.
  auto refused = run({PeerStep::send("* OK hi\r\n"), PeerStep::read_line(), PeerStep::send("+ \r\n"),
                      PeerStep::read_line(), PeerStep::send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), PeerStep::read_line(),
                      PeerStep::send("A0001 NO [AUTHENTICATIONFAILED] app password needed\r\n")});
  // The refusal text speaks of an app password, which for LOGIN would suggest AppPasswordRequired;
  // with a token the kind has to stay OAuthFailed.
  EXPECT_EQ(refused.error->code, MailErrorKind::OAuthFailed);
  EXPECT_EQ(diagnostic_of(refused), "imap.authenticate.refused");
  // The last line break is the whole of the empty answer to the error challenge.
  EXPECT_EQ(refused.client_wrote, "A0001 AUTHENTICATE XOAUTH2\r\n" + initial + "\r\n");

  // The asterisk is not in the base64 alphabet, so the challenge cannot be decoded and the client
  // ends the exchange before it has sent the token.
  auto garbled = run({PeerStep::send("* OK hi\r\n"), PeerStep::read_line(), PeerStep::send("+ not*base64\r\n"),
                      PeerStep::read_to_end()});
  EXPECT_EQ(diagnostic_of(garbled), "imap.authenticate.response_unparseable");
  EXPECT_EQ(garbled.client_wrote, "A0001 AUTHENTICATE XOAUTH2\r\n");

  // Neither the token nor the response built from it reaches the log.
  EXPECT_TRUE(capture.find("imap.authenticate.refused"));
  EXPECT_FALSE(capture.contains_text("Bearer"));
  // Cuts off the two characters of the line end, leaving the 36 of the encoded response; the check
  // before it covers the decoded form.
  EXPECT_FALSE(capture.contains_text(initial.substr(0, initial.size() - 2)));

  const SecretText response = xoauth2_initial_response("u", "t");
  // The length is 6 + 1 + 13 + 2 = 22. The literal is split after \x01 because the "a" of "auth"
  // is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(response.view(), std::string_view("user=u\x01"
                                              "auth=Bearer t\x01\x01",
                                              22));
}

// Runs the login over TLS with a certificate authority made for the test. Each test gets its own
// fixture object, so replacing identity_ in one does not affect another.
class StartTlsDialogue : public ::testing::Test {
 protected:
  policy::testing::TestPki pki_;
  // Issued by pki_, so it must be declared after it: members are initialised in the order of their
  // declaration.
  policy::testing::KeyAndCert identity_ = pki_.issue({});

  // The mode steers the client and implicit_tls the peer. The two have to agree: with
  // TlsMode::Implicit the peer must also start with the handshake instead of a plaintext greeting.
  Attempt run(std::vector<PeerStep> script, TlsMode mode = TlsMode::StartTlsRequired, bool implicit_tls = false) {
    auto config = testing::loopback_config(0);
    config.tls_mode = mode;
    config.trust = policy::TrustForTesting::only_anchor_for_testing(pki_.ca().cert_pem);
    return attempt(std::move(script), config, "secret", identity_, implicit_tls);
  }
};

TEST_F(StartTlsDialogue, UpgradeThenCapabilityAgainThenLogin) {
  // Shared tail of both dialogues: the handshake, a new CAPABILITY inside TLS, then the login.
  const std::vector<PeerStep> after_tls = {PeerStep::start_tls(), PeerStep::read_line(),
                                           PeerStep::send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nLK0001 OK done\r\n"),
                                           PeerStep::read_line(),
                                           PeerStep::send("A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS] in\r\n")};
  // STARTTLS listed in the greeting: no early CAPABILITY.
  auto listed = run(testing::then({PeerStep::send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] hi\r\n"),
                                   PeerStep::read_line(), PeerStep::send("A0001 OK begin\r\n")},
                                  after_tls));
  EXPECT_EQ(diagnostic_of(listed), "ok");
  // CAPABILITY uses its fixed tag LK0001 and takes no number from the A series. STARTTLS and the
  // LOGIN after the handshake both carry A0001, so the numbering begins again on the encrypted
  // connection.
  EXPECT_EQ(listed.client_wrote, "A0001 STARTTLS\r\nLK0001 CAPABILITY\r\n" + std::string(kLoginLine));
  // UIDPLUS appears only in the LOGIN answer, so that is the list the session ends up with.
  EXPECT_TRUE(listed.capabilities.uidplus);

  // A greeting without capabilities: the fixed-tag CAPABILITY comes first.
  auto asked = run(testing::then({PeerStep::send("* OK hi\r\n"), PeerStep::read_line(),
                                  PeerStep::send("* CAPABILITY IMAP4rev1 STARTTLS\r\nLK0001 OK done\r\n"),
                                  PeerStep::read_line(), PeerStep::send("A0001 OK begin\r\n")},
                                 after_tls));
  EXPECT_EQ(diagnostic_of(asked), "ok");
  // The fixed tag occurs twice, once before and once after the handshake: what was learnt in
  // plaintext is asked again.
  EXPECT_EQ(asked.client_wrote,
            "LK0001 CAPABILITY\r\nA0001 STARTTLS\r\nLK0001 CAPABILITY\r\n" + std::string(kLoginLine));
}

TEST_F(StartTlsDialogue, RefusedOrUnsafeUpgrades) {
  struct Case {
    const char* name;
    std::vector<PeerStep> script;
    MailErrorKind kind;
    const char* diagnostic;
    const char* client_wrote;
  };
  // No transcript here contains a LOGIN, so the password stays unsent however the upgrade fails.
  // The row "injected after ok" puts three lines into one send, so that plaintext follows the
  // STARTTLS OK directly. The STARTTLS offer in the "preauth" row does not help: the greeting
  // alone decides.
  std::vector<Case> cases = {
      {"not advertised",
       {PeerStep::send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n"), PeerStep::read_to_end()},
       MailErrorKind::TlsDowngradeRefused,
       "transport.starttls_not_advertised",
       ""},
      {"not advertised after asking",
       {PeerStep::send("* OK hi\r\n"), PeerStep::read_line(),
        PeerStep::send("* CAPABILITY IMAP4rev1\r\nLK0001 OK done\r\n"), PeerStep::read_to_end()},
       MailErrorKind::TlsDowngradeRefused,
       "transport.starttls_not_advertised",
       "LK0001 CAPABILITY\r\n"},
      {"early capability refused",
       {PeerStep::send("* OK hi\r\n"), PeerStep::read_line(), PeerStep::send("LK0001 BAD no\r\n"),
        PeerStep::read_to_end()},
       MailErrorKind::ImapUnavailable,
       "imap.capability.refused",
       "LK0001 CAPABILITY\r\n"},
      {"starttls refused",
       {PeerStep::send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"), PeerStep::read_line(),
        PeerStep::send("A0001 NO not today\r\n"), PeerStep::read_to_end()},
       MailErrorKind::TlsDowngradeRefused,
       "imap.starttls.refused",
       "A0001 STARTTLS\r\n"},
      {"preauth",
       {PeerStep::send("* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"), PeerStep::read_to_end()},
       MailErrorKind::AccountConfigurationInvalid,
       "imap.greeting.preauth_unsupported",
       ""},
      // Responses injected behind the STARTTLS OK must not be taken for TLS-protected ones.
      {"injected after ok",
       {PeerStep::send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"), PeerStep::read_line(),
        PeerStep::send("A0001 OK begin\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nLK0001 OK done\r\n"),
        PeerStep::read_to_end()},
       MailErrorKind::TlsDowngradeRefused,
       "imap.starttls.data_before_handshake",
       "A0001 STARTTLS\r\n"},
      {"capability refused over tls",
       {PeerStep::send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"), PeerStep::read_line(),
        PeerStep::send("A0001 OK begin\r\n"), PeerStep::start_tls(), PeerStep::read_line(),
        PeerStep::send("LK0001 NO no\r\n"), PeerStep::read_to_end()},
       MailErrorKind::ImapUnavailable,
       "imap.capability.refused",
       "A0001 STARTTLS\r\nLK0001 CAPABILITY\r\n"},
  };
  for (Case& c : cases) {
    // Uses the default mode of run(), where STARTTLS is required and there is no falling back to
    // plaintext.
    auto outcome = run(std::move(c.script));
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(outcome.error->code, c.kind) << c.name;
    EXPECT_EQ(diagnostic_of(outcome), c.diagnostic) << c.name;
    EXPECT_EQ(outcome.client_wrote, c.client_wrote) << c.name;
  }
}

TEST_F(StartTlsDialogue, ImplicitTlsAndCertificateChecks) {
  auto done = run(testing::login_steps(), TlsMode::Implicit, /*implicit_tls=*/true);
  EXPECT_EQ(diagnostic_of(done), "ok");
  EXPECT_EQ(done.client_wrote, kLoginLine);

  // A certificate for another name, and one the production roots do not know.
  policy::testing::LeafOptions other;
  // The test client connects to a loopback host, so a certificate with a foreign DNS name and no
  // IP address at all cannot match it.
  other.dns_names = {"mail.example.org"};
  other.ip_addresses = {};
  // run() hands identity_ to the next peer, so replacing it here is enough to change the server's
  // certificate.
  identity_ = pki_.issue(other);
  auto wrong_name = run(testing::login_steps(), TlsMode::Implicit, true);
  EXPECT_EQ(wrong_name.error->code, MailErrorKind::TlsValidationFailed);
  EXPECT_EQ(diagnostic_of(wrong_name), "imap.tls.handshake_rejected");
  // The handshake fails before LOGIN, so the peer has read nothing of the session.
  EXPECT_EQ(wrong_name.client_wrote, "");

  // Back to a certificate with the right names, so that the unknown issuer is the only reason left
  // for a refusal.
  identity_ = pki_.issue({});
  // Built by hand, because run() would add the test authority as trust anchor and the handshake
  // would then succeed.
  ScriptedPeer peer(testing::login_steps(), identity_, true);
  auto config = testing::loopback_config(peer.port());
  config.tls_mode = TlsMode::Implicit;  // compiled-in roots only
  auto error = testing::with_session(config, testing::password("secret"),
                                     [](ImapSession&) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->diagnostic, "imap.tls.handshake_rejected");
  EXPECT_EQ(peer.received(), "");
}

}  // namespace
}  // namespace larkspine::mail::imap
