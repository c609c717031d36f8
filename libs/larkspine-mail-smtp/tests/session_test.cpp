// Scripted dialogues: what a real server will not do, checked byte for byte.
#include "smtp_test_support.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/policy/scripted_peer.hpp>

namespace larkspine::mail::smtp {
namespace {

using namespace std::chrono_literals;
using policy::testing::PeerStep;
using policy::testing::ScriptedPeer;
using testing::config_for;
using testing::diagnostic_of;
using testing::pki;
using testing::run_coroutine;

// Runs connecting, submitting and quitting against a ScriptedPeer that plays a fixed list of sends
// and reads, then compares the diagnostic, the state of config.session and the bytes the peer
// received. The scripts build on each other: until_auth covers greeting and EHLO, authenticated
// adds an accepted AUTH PLAIN, and with appends the steps of one test. The tests follow the
// protocol's order, from greeting and EHLO through AUTH and STARTTLS to submission and QUIT. Where
// a script ends in read_to_end, a session that opened has to be closed before the received bytes
// are read.
constexpr std::string_view kEhlo = "EHLO [127.0.0.1]\r\n";
// PLAIN sends its credentials with the command itself, so in the scripts a single read_line covers
// the whole exchange and no 334 step is needed.
constexpr std::string_view kAuthPlain = "AUTH PLAIN AGPlvXYtUHXsccJtT7EkhV2ao1S=\r\n";

std::string str(std::string_view text) { return std::string(text); }

asio::awaitable<Result<void>> connect_only(SmtpClientConfig& config) { co_return co_await smtp_connect(config); }

// One row of a table: what the server does, and what the client must have written and reported by
// the end.
struct Dialogue {
  std::string name;
  std::vector<PeerStep> server;
  // Compared for equality with all the peer received, so an extra command such as QUIT or HELO
  // fails the test as surely as a missing one.
  std::string client_wrote;
  std::string diagnostic;  // empty: the session opens
};

// Runs smtp_connect against the scripted server in the given mode.
void play(const Dialogue& d, TlsMode mode, std::chrono::milliseconds timeout = 5000ms) {
  SCOPED_TRACE(d.name);
  ScriptedPeer peer(d.server, pki().issue({}));
  auto config = config_for(mode, peer.port());
  config.timeout = timeout;
  const auto result = run_coroutine(connect_only(config));
  if (d.diagnostic.empty()) {
    // EXPECT rather than ASSERT, so that after a failure the received bytes are still compared and
    // show how far the dialogue got. The other branch needs ASSERT because it reads error() next.
    EXPECT_TRUE(result) << (result ? "" : diagnostic_of(result.error()));
    EXPECT_TRUE(config.session.has_value());
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(diagnostic_of(result.error()), d.diagnostic);
    // A failed setup must leave no session behind, since a later smtp_connect on the same config
    // would reuse it.
    EXPECT_FALSE(config.session.has_value());
  }
  config.session.reset();  // close before the server reads to its end
  EXPECT_EQ(peer.received(), d.client_wrote);
}

// Covers 3xx, 4xx and 5xx codes. The empty client_wrote shows that the client does not even send
// EHLO after such a greeting.
TEST(SmtpSetup, GreetingsThatAreNotPositiveEndTheSession) {
  for (const char* greeting :
       {"354 go on", "421 shutting down", "500 what", "501 syntax", "530 auth first", "554 no service"}) {
    play({greeting,
          {PeerStep::send(std::string(greeting) + "\r\n"), PeerStep::read_to_end()},
          "",
          "smtp.greeting.not_positive"},
         TlsMode::PlaintextLocalhostOnly);
  }
  // no HELO, no QUIT, no RSET afterwards
}

TEST(SmtpSetup, SilentServerTimesOutOnTheGreeting) {
  // The client gives up after 300 ms while the server stays silent for 1500 ms. The gap of 1200 ms
  // makes sure that the timeout ends the wait and not a close by the server.
  play({"no greeting", {PeerStep::wait(1500ms)}, "", "smtp.greeting.timeout"}, TlsMode::PlaintextLocalhostOnly, 300ms);
}

// The list includes 500 and 502, the answers of a server that does not know EHLO, where a client
// might go back to HELO. Here the single EHLO line must remain all that was written.
TEST(SmtpSetup, EhloRefusalHasNoHeloFallback) {
  for (const char* reply :
       {"354 go", "421 busy", "500 unknown", "501 syntax", "502 not implemented", "504 no", "530 auth", "550 no"}) {
    play({reply,
          {PeerStep::send("220 ready\r\n"), PeerStep::read_line(), PeerStep::send(std::string(reply) + "\r\n"),
           PeerStep::read_to_end()},
          str(kEhlo),
          "smtp.ehlo.unexpected_reply"},
         TlsMode::PlaintextLocalhostOnly);
  }
  // Kept out of the loop because 552 has a diagnostic of its own, which names the code's meaning
  // and not the EHLO stage.
  play({"552 to EHLO",
        {PeerStep::send("220 ready\r\n"), PeerStep::read_line(), PeerStep::send("552 too big\r\n"),
         PeerStep::read_to_end()},
        str(kEhlo),
        "smtp.reply.too_large"},
       TlsMode::PlaintextLocalhostOnly);
}

TEST(SmtpSetup, OversizedOrBrokenRepliesAreUnparseable) {
  std::string huge = "250-localhost\r\n";
  // Each padding line is 76 bytes, so 15 + 66 * 76 = 5031 ends the loop, and the last line brings
  // the reply to 5047 bytes. Every line is well formed, which leaves the total size as the reason
  // for refusal.
  while (huge.size() < 5000) {
    huge += "250-X-PADDING " + std::string(60, 'p') + "\r\n";
  }
  huge += "250 AUTH PLAIN\r\n";
  play({"ehlo reply over 4096 bytes",
        {PeerStep::send("220 ready\r\n"), PeerStep::read_line(), PeerStep::send(huge), PeerStep::read_to_end()},
        str(kEhlo),
        "smtp.ehlo.unparseable_reply"},
       TlsMode::PlaintextLocalhostOnly);
  // The dash in "250-" promises another line, but the script ends there and the connection closes.
  // The half reply must not pass for a complete one.
  play({"closed mid reply",
        {PeerStep::send("220 ready\r\n"), PeerStep::read_line(), PeerStep::send("250-localhost\r\n")},
        str(kEhlo),
        "smtp.ehlo.unparseable_reply"},
       TlsMode::PlaintextLocalhostOnly);
  // The line does not begin with a three-digit code, so the client stops before it has written
  // anything.
  play({"not smtp",
        {PeerStep::send("* OK IMAP4rev1 ready\r\n"), PeerStep::read_to_end()},
        "",
        "smtp.greeting.unparseable_reply"},
       TlsMode::PlaintextLocalhostOnly);
}

// Takes the EHLO reply in wire form, CRLFs included. Its last line needs a space after the code;
// with a dash the client would go on waiting for more.
std::vector<PeerStep> until_auth(std::string ehlo_reply) {
  return {PeerStep::send("220 ready\r\n"), PeerStep::read_line(), PeerStep::send(std::move(ehlo_reply))};
}

// Takes head by value, so a temporary from until_auth can be extended and returned. The comma fold
// appends the steps from left to right, which is the order the peer plays them in.
template <class... Steps>
std::vector<PeerStep> with(std::vector<PeerStep> head, Steps... more) {
  (head.push_back(std::move(more)), ...);
  return head;
}

// The client follows its own order and not the server's: with "LOGIN PLAIN" advertised it sends
// PLAIN, and DIGEST-MD5 goes before CRAM-MD5. A 535 or 421 ends the attempts, while another
// refusal such as 454 lets the next mechanism be tried.
TEST(SmtpSetup, AuthMechanismChoice) {
  using S = PeerStep;
  // The final diagnostic depends on what happened on the way. If the mechanisms were merely
  // cancelled, the result is no_supported_mechanism; once one was refused, it is rejected, as in
  // the row where PLAIN gets 454 and CRAM-MD5 is then cancelled. A LOGIN challenge that is no
  // known prompt gets neither an answer nor a "*".
  const std::vector<Dialogue> dialogues = {
      {"PLAIN preferred and accepted",
       with(until_auth("250-localhost\r\n250 AUTH LOGIN PLAIN\r\n"), S::read_line(), S::send("235 2.7.0 ok\r\n")),
       str(kEhlo) + str(kAuthPlain), ""},
      {"535 to PLAIN stops: LOGIN is not tried",
       with(until_auth("250-localhost\r\n250 AUTH LOGIN PLAIN\r\n"), S::read_line(),
            S::send("535 5.7.8 bad credentials\r\n"), S::read_to_end()),
       str(kEhlo) + str(kAuthPlain), "smtp.auth.rejected"},
      {"LOGIN prompts answered in turn",
       with(until_auth("250-localhost\r\n250 AUTH LOGIN\r\n"), S::read_line(), S::send("334 VXNlcm5hbWU6\r\n"),
            S::read_line(), S::send("334 UGFzc3dvcmQ6\r\n"), S::read_line(), S::send("235 ok\r\n")),
       str(kEhlo) + "AUTH LOGIN\r\nYWxpY2U=\r\nY21cfqLehZWuw3IhVJ==\r\n", ""},
      {"LOGIN challenge that is no prompt",
       with(until_auth("250-localhost\r\n250 AUTH LOGIN\r\n"), S::read_line(), S::send("334 VGVsbCBtZSBtb3Jl\r\n"),
            S::read_to_end()),
       str(kEhlo) + "AUTH LOGIN\r\n", "smtp.auth.rejected"},
      {"no AUTH advertised", with(until_auth("250-localhost\r\n250 SIZE 100\r\n"), S::read_to_end()), str(kEhlo),
       "smtp.auth.no_supported_mechanism"},
      {"only XOAUTH2", with(until_auth("250-localhost\r\n250 AUTH XOAUTH2 OAUTHBEARER\r\n"), S::read_to_end()),
       str(kEhlo), "smtp.auth.no_supported_mechanism"},
      // Challenge mechanisms we cannot answer are cancelled with "*" before the next AUTH.
      {"DIGEST-MD5 and CRAM-MD5 cancelled",
       with(until_auth("250-localhost\r\n250 AUTH CRAM-MD5 DIGEST-MD5\r\n"), S::read_line(),
            S::send("334 bm9uY2U=\r\n"), S::read_line(), S::send("501 5.7.0 cancelled\r\n"), S::read_line(),
            S::send("334 PDEyMz4=\r\n"), S::read_line(), S::send("501 5.7.0 cancelled\r\n"), S::read_to_end()),
       str(kEhlo) + "AUTH DIGEST-MD5\r\n*\r\nAUTH CRAM-MD5\r\n*\r\n", "smtp.auth.no_supported_mechanism"},
      {"CRAM-MD5 cancelled, then PLAIN refused with another code",
       with(until_auth("250-localhost\r\n250 AUTH PLAIN CRAM-MD5\r\n"), S::read_line(),
            S::send("454 4.7.0 temporary\r\n"), S::read_line(), S::send("334 PDEyMz4=\r\n"), S::read_line(),
            S::send("501 cancelled\r\n"), S::read_to_end()),
       str(kEhlo) + str(kAuthPlain) + "AUTH CRAM-MD5\r\n*\r\n", "smtp.auth.rejected"},
      {"421 is the server closing, not a refused password: nothing more is tried",
       with(until_auth("250-localhost\r\n250 AUTH PLAIN LOGIN\r\n"), S::read_line(),
            S::send("421 4.3.2 shutting down\r\n"), S::read_to_end()),
       str(kEhlo) + str(kAuthPlain), "smtp.auth.service_closing"},
      {"a reply after three answers is a refusal even when 235",
       with(until_auth("250-localhost\r\n250 AUTH LOGIN\r\n"), S::read_line(), S::send("334 VXNlcm5hbWU6\r\n"),
            S::read_line(), S::send("334 VXNlcm5hbWU6\r\n"), S::read_line(), S::send("334 VXNlcm5hbWU6\r\n"),
            S::read_line(), S::send("235 ok\r\n"), S::read_to_end()),
       str(kEhlo) + "AUTH LOGIN\r\nYWxpY2U=\r\nYWxpY2U=\r\nYWxpY2U=\r\n", "smtp.auth.rejected"},
  };
  for (const auto& d : dialogues) {
    play(d, TlsMode::PlaintextLocalhostOnly);
  }
}

// A 534 reply gets an error kind of its own, apart from a plain rejected password, so that the
// caller can tell the two apart.
TEST(SmtpSetup, AppPasswordRefusal) {
  ScriptedPeer peer(with(until_auth("250-localhost\r\n250 AUTH PLAIN\r\n"), PeerStep::read_line(),
                         PeerStep::send("534 5.7.9 Application-specific password required\r\n"),
                         PeerStep::read_to_end()));
  auto config = config_for(TlsMode::PlaintextLocalhostOnly, peer.port());
  // Has to exist before the connect, or the events logged during the dialogue would be missed.
  log::CaptureForTesting capture;
  const auto result = run_coroutine(connect_only(config));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, MailErrorKind::AppPasswordRequired);
  EXPECT_FALSE(capture.contains_text("correct horse"));
  EXPECT_FALSE(capture.contains_text("AGPlvXYtUHXsccJtT7EkhV2ao1S="));
  EXPECT_FALSE(diagnostic_of(result.error()).contains("horse"));
}

TEST(SmtpSetup, CredentialsReachNoLogLineAndNoError) {
  // Even a server that echoes what it got must not carry the password, or
  // its Base64 forms, into an event or the returned error.
  using S = PeerStep;
  // The password as text, then the two forms in which it goes over the wire: the last LOGIN answer
  // and the argument of AUTH PLAIN. An echo could bring back each of them.
  const std::vector<std::string> secrets = {"correct horse", "Y21cfqLehZWuw3IhVJ==", "AGPlvXYtUHXsccJtT7EkhV2ao1S="};
  const std::vector<Dialogue> dialogues = {
      {"LOGIN refused with the password echoed",
       with(until_auth("250-localhost\r\n250 AUTH LOGIN\r\n"), S::read_line(), S::send("334 VXNlcm5hbWU6\r\n"),
            S::read_line(), S::send("334 UGFzc3dvcmQ6\r\n"), S::read_line(),
            S::send("535 5.7.8 bad password Y21cfqLehZWuw3IhVJ== (correct horse)\r\n"), S::read_to_end()),
       str(kEhlo) + "AUTH LOGIN\r\nYWxpY2U=\r\nY21cfqLehZWuw3IhVJ==\r\n", "smtp.auth.rejected"},
      {"PLAIN answered with an echo that is no reply",
       with(until_auth("250-localhost\r\n250 AUTH PLAIN\r\n"), S::read_line(),
            S::send("AGPlvXYtUHXsccJtT7EkhV2ao1S= correct horse\r\n"), S::read_to_end()),
       str(kEhlo) + str(kAuthPlain), "smtp.auth.unparseable_reply"},
  };
  for (const auto& d : dialogues) {
    // A new capture for each dialogue, so a leak is reported under the name of the dialogue that
    // caused it.
    log::CaptureForTesting capture;
    ScriptedPeer peer(d.server);
    auto config = config_for(TlsMode::PlaintextLocalhostOnly, peer.port());
    const auto result = run_coroutine(connect_only(config));
    ASSERT_FALSE(result) << d.name;
    EXPECT_EQ(diagnostic_of(result.error()), d.diagnostic) << d.name;
    // No session has to be reset first: the connect failed. This comparison also proves that the
    // credentials really were sent, without which the checks below would show nothing.
    EXPECT_EQ(peer.received(), d.client_wrote) << d.name;
    // Looks for each secret in every place where the server's text could surface: the log, the
    // formatted error, the diagnostic and the recommended action.
    for (const auto& secret : secrets) {
      EXPECT_FALSE(capture.contains_text(secret)) << d.name;
      EXPECT_FALSE(format_mail_error(result.error()).contains(secret)) << d.name;
      EXPECT_FALSE(diagnostic_of(result.error()).contains(secret)) << d.name;
      EXPECT_FALSE(result.error().recommended_action.contains(secret)) << d.name;
    }
  }
}

TEST(SmtpSetup, SecondConnectReusesTheSession) {
  // The script has replies for one setup only, so a second EHLO or AUTH on this connection would
  // get no answer.
  ScriptedPeer peer(with(until_auth("250-localhost\r\n250 AUTH PLAIN\r\n"), PeerStep::read_line(),
                         PeerStep::send("235 ok\r\n"), PeerStep::read_to_end()));
  auto config = config_for(TlsMode::PlaintextLocalhostOnly, peer.port());
  ASSERT_TRUE(run_coroutine(connect_only(config)));
  ASSERT_TRUE(run_coroutine(connect_only(config)));
  config.session.reset();
  // One EHLO and one AUTH for two successful connects: the second one found config.session filled
  // and wrote nothing.
  EXPECT_EQ(peer.received(), str(kEhlo) + str(kAuthPlain));
}

// ---- STARTTLS -------------------------------------------------------------

constexpr std::string_view kStartTls = "STARTTLS\r\n";

TEST(SmtpStartTls, ServerWithoutStartTlsGetsOnlyEhlo) {
  // The list of mechanisms offered in plaintext must not tempt the client.
  const std::string many_auth =
      "250-localhost\r\n250-AUTH CRAM-MD5 DIGEST-MD5 LOGIN PLAIN XOAUTH2 NTLM GSSAPI\r\n250 SIZE 1000\r\n";
  // The first reply offers nothing at all and the second offers many mechanisms but no STARTTLS.
  // Both must end the same way, with no AUTH and no attempt at STARTTLS.
  for (const std::string& ehlo : {std::string("250 localhost\r\n"), many_auth}) {
    play({"no STARTTLS", with(until_auth(ehlo), PeerStep::read_to_end()), str(kEhlo),
          "transport.starttls_not_advertised"},
         TlsMode::StartTlsRequired);
  }
}

// The server advertises STARTTLS and then answers it with a code outside 2xx. The client must
// neither go on in plaintext nor begin a handshake, so the STARTTLS line is the last thing it
// writes.
TEST(SmtpStartTls, RefusedUpgrade) {
  for (const char* reply : {"454 4.7.0 TLS not available", "502 not implemented", "354 do something else",
                            "421 closing", "500 what", "501 syntax", "530 auth first"}) {
    // One capture per reply, so that the event found below belongs to this refusal and not to an
    // earlier one.
    log::CaptureForTesting capture;
    play({reply,
          with(until_auth("250-localhost\r\n250 STARTTLS\r\n"), PeerStep::read_line(),
               PeerStep::send(std::string(reply) + "\r\n"), PeerStep::read_to_end()),
          str(kEhlo) + str(kStartTls), "smtp.starttls.advertised_but_refused"},
         TlsMode::StartTlsRequired);
    const auto event = capture.find("smtp.starttls.refused_by_server");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, log::Level::Warn);
    // The field holds the bare code as text: "454 4.7.0 TLS not available" gives "454".
    EXPECT_EQ(event->field("code"), std::string(reply).substr(0, 3));
  }
}

// Plaintext sent ahead of the handshake must never count as an answer received over TLS. In the
// first dialogue one send carries the go-ahead and two forged EHLO lines. In the second, a 200 ms
// pause separates them, and the last wait keeps the connection open until the client has read
// them. That script reads nothing after STARTTLS, so the ClientHello is not part of the expected
// bytes.
TEST(SmtpStartTls, BytesInjectedAfterTheReplyAreRefused) {
  // Sent with the reply, they sit in the read buffer when the upgrade begins.
  play({"injected with the reply",
        with(until_auth("250-localhost\r\n250 STARTTLS\r\n"), PeerStep::read_line(),
             PeerStep::send("220 2.0.0 Ready to start TLS\r\n250-example.org\r\n250 AUTH LOGIN\r\n"),
             PeerStep::read_to_end()),
        str(kEhlo) + str(kStartTls), "smtp.starttls.data_before_handshake"},
       TlsMode::StartTlsRequired);
  // Sent a little later, they reach the TLS layer, which refuses them.
  play({"injected after the reply",
        with(until_auth("250-localhost\r\n250 STARTTLS\r\n"), PeerStep::read_line(), PeerStep::send("220 go\r\n"),
             PeerStep::wait(200ms), PeerStep::send("250 AUTH LOGIN\r\n"), PeerStep::wait(200ms)),
        str(kEhlo) + str(kStartTls), "tls.other_failure"},
       TlsMode::StartTlsRequired);
}

TEST(SmtpStartTls, UpgradeThenEhloAgainOverTls) {
  // Any 2xx code counts as the go-ahead, not just 220.
  for (const char* go_ahead : {"220 2.0.0 go ahead", "221 odd but positive"}) {
    SCOPED_TRACE(go_ahead);
    // The two EHLO replies differ on purpose: SIZE and LOGIN come before TLS, PLAIN alone comes
    // after it. A client that kept the first list would send AUTH LOGIN or remember a size of 10.
    ScriptedPeer peer({PeerStep::send("220 ready\r\n"), PeerStep::read_line(),
                       PeerStep::send("250-localhost\r\n250-SIZE 10\r\n250-AUTH LOGIN\r\n250 STARTTLS\r\n"),
                       PeerStep::read_line(), PeerStep::send(std::string(go_ahead) + "\r\n"), PeerStep::start_tls(),
                       PeerStep::read_line(), PeerStep::send("250-localhost\r\n250 AUTH PLAIN\r\n"),
                       PeerStep::read_line(), PeerStep::send("235 ok\r\n"), PeerStep::read_to_end()},
                      pki().issue({}));
    // Connects by name, because SNI carries host names and not addresses, and the name is checked
    // at the end.
    auto config = config_for(TlsMode::StartTlsRequired, peer.port(), "localhost");
    const auto result = run_coroutine(connect_only(config));
    ASSERT_TRUE(result) << diagnostic_of(result.error());
    EXPECT_TRUE(config.session->connection.is_tls());
    EXPECT_EQ(config.session->advertised_size, 0u);  // SIZE came only before TLS
    config.session.reset();
    // PLAIN was offered only over TLS, and only that list counts.
    EXPECT_EQ(peer.received(), str(kEhlo) + str(kStartTls) + str(kEhlo) + str(kAuthPlain));
    EXPECT_EQ(peer.sni(), "localhost");
  }
}

TEST(SmtpStartTls, StalledHandshakeEndsAtTheTimeout) {
  // The server takes the ClientHello and answers nothing; the handshake is
  // cut off by the command timeout, not by the server giving up (20 s).
  const struct {
    const char* name;
    TlsMode mode;
    std::vector<PeerStep> server;
    // Only a prefix, because read_to_end also collects the ClientHello, whose bytes differ from
    // run to run. It is empty for implicit TLS, where the ClientHello comes first.
    std::string client_wrote_prefix;
  } cases[] = {
      {"implicit", TlsMode::Implicit, {PeerStep::read_to_end()}, ""},
      {"after STARTTLS", TlsMode::StartTlsRequired,
       with(until_auth("250-localhost\r\n250 STARTTLS\r\n"), PeerStep::read_line(), PeerStep::send("220 go\r\n"),
            PeerStep::read_to_end()),
       str(kEhlo) + str(kStartTls)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No certificate is needed, since neither script reaches a start_tls step.
    ScriptedPeer peer(c.server);
    auto config = config_for(c.mode, peer.port(), "localhost");
    config.timeout = 1000ms;
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_coroutine(connect_only(config));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    // A handshake that never finishes is reported as a refused downgrade and not as an ordinary
    // timeout.
    EXPECT_EQ(result.error().code, MailErrorKind::TlsDowngradeRefused);
    EXPECT_EQ(diagnostic_of(result.error()), "smtp.tls.handshake_incomplete");
    // The limit leaves 9 s of slack above the 1 s timeout for a slow machine.
    EXPECT_LT(elapsed, 10s);  // far below the server's own 20 s
    EXPECT_TRUE(peer.received().starts_with(c.client_wrote_prefix));
  }
}

// ---- Submission -------------------------------------------------------------

std::vector<PeerStep> authenticated() {
  // Ends with the accepted login, so the next read_line a test adds receives the first command
  // after setup.
  return with(until_auth("250-localhost\r\n250 AUTH PLAIN\r\n"), PeerStep::read_line(), PeerStep::send("235 ok\r\n"));
}

// One accepted recipient is enough for DATA to go ahead; the two refused ones are reported by
// position, each with its own code.
TEST(SmtpSubmit, WireFormOfAWholeTransaction) {
  ScriptedPeer peer(with(authenticated(), PeerStep::read_line(), PeerStep::send("250 sender ok\r\n"),
                         PeerStep::read_line(), PeerStep::send("250 ok\r\n"), PeerStep::read_line(),
                         PeerStep::send("550 5.1.1 no\xE2\x80\x8B such\t user\r\n"), PeerStep::read_line(),
                         PeerStep::send("451 later\r\n"), PeerStep::read_line(), PeerStep::send("354 go\r\n"),
                         PeerStep::read_until("\r\n.\r\n"), PeerStep::send("250 queued\r\n"), PeerStep::read_line(),
                         PeerStep::send("221 bye\r\n")));
  auto config = config_for(TlsMode::PlaintextLocalhostOnly, peer.port());
  // The empty sender becomes "MAIL FROM:<>". The body mixes line ends and leading dots: the lone
  // dot becomes "..", ".end" becomes "..end", the bare LF and CR become CRLF, and "tail" gets the
  // CRLF it lacks before the final dot.
  const auto result = run_coroutine(testing::connect_submit_quit(
      config, "", {"a@example.org", "b@example.org", "c@example.org"}, "Subject: x\r\n\r\n.\r\nline\n.end\rtail"));
  // submitted is an optional holding a Result: the first test says that a submission was tried,
  // the second that it returned an outcome.
  ASSERT_TRUE(result.submitted && *result.submitted);
  const auto& outcome = **result.submitted;
  EXPECT_TRUE(outcome.data_accepted);
  ASSERT_EQ(outcome.recipients.size(), 3u);
  EXPECT_TRUE(outcome.recipients[0].accepted);
  EXPECT_FALSE(outcome.recipients[1].accepted);
  EXPECT_FALSE(outcome.recipients[2].accepted);
  EXPECT_EQ(outcome.recipients[1].code, 550);
  EXPECT_EQ(outcome.recipients[2].code, 451);
  // The detail is cleaned before it is returned: the non-ASCII bytes and the tab in the server's
  // text are gone, and single spaces remain between the words.
  EXPECT_EQ(outcome.recipients[1].detail, "5.1.1 no such user");
  EXPECT_TRUE(*result.quit);
  EXPECT_EQ(peer.received(), str(kEhlo) + str(kAuthPlain) +
                                 "MAIL FROM:<>\r\n"
                                 "RCPT TO:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nRCPT TO:<c@example.org>\r\n"
                                 "DATA\r\n"
                                 "Subject: x\r\n\r\n..\r\nline\r\n..end\r\ntail\r\n.\r\n"
                                 "QUIT\r\n");
}

TEST(SmtpSubmit, RefusedDataAndEveryRecipientRefused) {
  {
    // DATA is refused after the recipient was accepted. The client then sends RSET to clear the
    // open transaction and can still end the session with QUIT.
    ScriptedPeer peer(with(authenticated(), PeerStep::read_line(), PeerStep::send("250 ok\r\n"), PeerStep::read_line(),
                           PeerStep::send("250 ok\r\n"), PeerStep::read_line(), PeerStep::send("554 no data\r\n"),
                           PeerStep::read_line(), PeerStep::send("250 reset\r\n"), PeerStep::read_line(),
                           PeerStep::send("221 bye\r\n")));
    auto config = config_for(TlsMode::PlaintextLocalhostOnly, peer.port());
    log::CaptureForTesting capture;
    const auto result =
        run_coroutine(testing::connect_submit_quit(config, "me@example.org", {"a@example.org"}, "body\r\n"));
    ASSERT_TRUE(result.submitted && *result.submitted);
    // A refusal by the server is part of a successful outcome, not an error. An error in submitted
    // stands for a dialogue that broke down, as in the lost connection tests below.
    EXPECT_FALSE((*result.submitted)->data_accepted);
    EXPECT_TRUE((*result.submitted)->recipients[0].accepted);
    EXPECT_EQ(capture.find("smtp.data.rejected")->field("code"), "554");
    EXPECT_TRUE(peer.received().ends_with("DATA\r\nRSET\r\nQUIT\r\n"));
  }
  {
    // RSET answered with an error: the session is dropped and QUIT sends nothing.
    ScriptedPeer peer(with(authenticated(), PeerStep::read_line(), PeerStep::send("250 ok\r\n"), PeerStep::read_line(),
                           PeerStep::send("550 no\r\n"), PeerStep::read_line(), PeerStep::send("500 what\r\n"),
                           PeerStep::read_to_end()));
    auto config = config_for(TlsMode::PlaintextLocalhostOnly, peer.port());
    const auto result =
        run_coroutine(testing::connect_submit_quit(config, "me@example.org", {"a@example.org"}, "body\r\n"));
    ASSERT_TRUE(result.submitted && *result.submitted);
    EXPECT_FALSE((*result.submitted)->data_accepted);
    // With no session left there is nothing to close, so quitting succeeds without writing
    // anything.
    EXPECT_TRUE(*result.quit);
    EXPECT_TRUE(peer.received().ends_with("RCPT TO:<a@example.org>\r\nRSET\r\n"));
  }
}

TEST(SmtpSubmit, ConnectionLostDuringRecipients) {
  // The peer reads the second RCPT line and closes without a reply, so the fate of that recipient
  // is unknown and the submission has to fail as a whole.
  ScriptedPeer peer(with(authenticated(), PeerStep::read_line(), PeerStep::send("250 ok\r\n"), PeerStep::read_line(),
                         PeerStep::send("250 ok\r\n"), PeerStep::read_line(), PeerStep::close()));
  auto config = config_for(TlsMode::PlaintextLocalhostOnly, peer.port());
  const auto result = run_coroutine(
      testing::connect_submit_quit(config, "me@example.org", {"a@example.org", "b@example.org"}, "body\r\n"));
  ASSERT_TRUE(result.submitted && !*result.submitted);
  const std::string diagnostic = diagnostic_of(result.submitted->error());
  // The close may show as input that ends before a reply or as a socket error, so either
  // diagnostic is accepted.
  EXPECT_TRUE(diagnostic == "smtp.envelope.unparseable_reply" || diagnostic == "smtp.envelope.io") << diagnostic;
  EXPECT_TRUE(*result.quit);
  EXPECT_TRUE(peer.received().ends_with("RCPT TO:<b@example.org>\r\n"));  // and no QUIT
}

// The server took the recipients and then went away (no real server does so
// on purpose): DATA got no answer, so no byte of the message was written. The
// failure is named apart from a failure of the data itself.
TEST(SmtpSubmit, ConnectionLostBeforeTheDataIsNamedApart) {
  // The peer closes right after its reply to RCPT and never reads DATA.
  ScriptedPeer peer(with(authenticated(), PeerStep::read_line(), PeerStep::send("250 ok\r\n"), PeerStep::read_line(),
                         PeerStep::send("250 ok\r\n"), PeerStep::close()));
  auto config = config_for(TlsMode::PlaintextLocalhostOnly, peer.port());
  const auto result =
      run_coroutine(testing::connect_submit_quit(config, "me@example.org", {"a@example.org"}, "body\r\n"));
  ASSERT_TRUE(result.submitted && !*result.submitted);
  EXPECT_EQ(result.submitted->error().code, MailErrorKind::SmtpUnavailable);
  const std::string diagnostic = diagnostic_of(result.submitted->error());
  EXPECT_TRUE(diagnostic == "smtp.data_command.unparseable_reply" || diagnostic == "smtp.data_command.io")
      << diagnostic;
  // Whether the DATA line still arrives is a matter of timing, so both endings are accepted. In
  // neither does a byte of the body follow.
  EXPECT_TRUE(peer.received().ends_with("RCPT TO:<a@example.org>\r\n") ||
              peer.received().ends_with("RCPT TO:<a@example.org>\r\nDATA\r\n"))
      << peer.received();
}

TEST(SmtpSubmit, QuitReplies) {
  const std::pair<const char*, std::string> rows[] = {{"221 bye", ""}, {"500 what", "smtp.quit.unexpected_reply"}};
  for (const auto& [reply, diagnostic] : rows) {
    ScriptedPeer peer(with(authenticated(), PeerStep::read_line(), PeerStep::send(std::string(reply) + "\r\n")));
    auto config = config_for(TlsMode::PlaintextLocalhostOnly, peer.port());
    const auto result = run_coroutine(testing::connect_submit_quit(config, "", {}, ""));
    ASSERT_TRUE(result.connected);
    // A row without a diagnostic expects success: "221 bye" gives a value, "500 what" an error.
    EXPECT_EQ(result.quit->has_value(), diagnostic.empty()) << reply;
    if (!diagnostic.empty()) {
      EXPECT_EQ(diagnostic_of(result.quit->error()), diagnostic);
    }
    // The session is given up whatever the reply was, so a failed QUIT leaves nothing to reuse.
    EXPECT_FALSE(config.session.has_value());
    EXPECT_TRUE(peer.received().ends_with("QUIT\r\n"));
  }
}

// Calls submit_message without connecting first; submit_message opens the session itself when
// there is none.
asio::awaitable<Result<SubmitOutcome>> submit_only(SmtpClientConfig& config, std::vector<std::string> recipients,
                                                   std::size_t size) {
  // Lives in the coroutine's frame until the awaited submission is done. It has no dots and no
  // line breaks, so stuffing adds nothing but the ending.
  const std::vector<std::uint8_t> message(size, 'x');
  co_return co_await submit_message(config, "me@example.org", std::move(recipients), message);
}

TEST(SmtpSubmit, LocalChecksComeBeforeAnyConnection) {
  // Nothing listens on this port: a check made after connecting would report the connection.
  std::uint16_t dead_port = 0;
  {
    // This peer exists to obtain a port number. It is destroyed at the end of the block, and after
    // that a connection to the port fails.
    ScriptedPeer peer({});
    dead_port = peer.port();
    auto config = config_for(TlsMode::PlaintextLocalhostOnly, dead_port);
    config.timeout = 200ms;
    (void)run_coroutine(connect_only(config));  // lets the peer finish
  }
  // One empty address refuses the whole list, even beside a good one. The last two rows fix the
  // limit as inclusive: kMaxMessageBytes + 1 is refused locally, while exactly kMaxMessageBytes
  // gets as far as the failed connection.
  const struct {
    std::vector<std::string> recipients;
    std::size_t size;
    std::string diagnostic;
  } cases[] = {
      {{}, 10, "smtp.envelope.no_recipients"},
      {{"a@example.org", ""}, 10, "smtp.envelope.recipient_empty"},
      {{"a@example.org"}, 0, "smtp.submit.empty_message"},
      {{"a@example.org"}, kMaxMessageBytes + 1, "smtp.submit.exceeds_local_message_limit"},
      {{"a@example.org"}, kMaxMessageBytes, "smtp.connect.failed"},  // passes the local checks
  };
  for (const auto& c : cases) {
    // A new config for each row, so no state from one row can affect the next.
    auto config = config_for(TlsMode::PlaintextLocalhostOnly, dead_port);
    const auto result = run_coroutine(submit_only(config, c.recipients, c.size));
    ASSERT_FALSE(result);
    EXPECT_EQ(diagnostic_of(result.error()), c.diagnostic);
  }
}

TEST(SmtpSubmit, SlowUplinkIsBoundedPerWriteNotPerTransfer) {
  // The server takes 5 MiB, then stops reading for 2 s, four times over: the
  // 21 MiB need at least 8 s, longer than the 6 s timeout, while no write and
  // not the final reply waits for more than one pause and 5 MiB of reading
  // (more than the kernel buffers between the two ends can hold, so the last
  // write is at most one pause from the end). The margins are for loaded and
  // sanitizer runs; only the lower bound, set by the pauses, is asserted.
  constexpr auto kPause = 2000ms;
  constexpr std::size_t kChunk = 5 << 20;
  // 4 * 5 MiB + 1 MiB = 21 MiB. The extra 1 MiB means that data is still outstanding after the
  // fourth full chunk, so the fourth pause falls within the transfer.
  constexpr std::size_t kSize = 4 * kChunk + (1 << 20);
  ScriptedPeer peer(with(authenticated(), PeerStep::read_line(), PeerStep::send("250 ok\r\n"), PeerStep::read_line(),
                         PeerStep::send("250 ok\r\n"), PeerStep::read_line(), PeerStep::send("354 go\r\n"),
                         PeerStep::read_slowly_until("\r\n.\r\n", kChunk, kPause), PeerStep::send("250 queued\r\n")),
                    std::nullopt, false, false, 256 << 10);
  auto config = config_for(TlsMode::PlaintextLocalhostOnly, peer.port());
  config.timeout = 6000ms;
  const auto started = std::chrono::steady_clock::now();
  const auto result = run_coroutine(submit_only(config, {"a@example.org"}, kSize));
  ASSERT_TRUE(result) << diagnostic_of(result.error());
  EXPECT_TRUE(result->data_accepted);
  // Integer division: 21 MiB / 5 MiB gives 4 full chunks and so 4 pauses.
  const auto pauses = kSize / kChunk;
  // Guards the test's meaning: 4 * 2000 ms = 8000 ms. If smaller sizes or pauses brought this to
  // 6000 ms or less, a timeout over the whole transfer would pass unnoticed.
  static_assert(kSize / kChunk * kPause > 6000ms);
  // The clock starts before the connect, so setup can only add to the elapsed time and the lower
  // bound holds on a slow machine too.
  EXPECT_GE(std::chrono::steady_clock::now() - started, pauses * kPause);
  config.session.reset();
}

}  // namespace
}  // namespace larkspine::mail::smtp
