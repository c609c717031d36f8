// Replays of known STARTTLS attacks and broken servers (negotiation,
// buffering, response tampering, UI spoofing): each is refused, or harmless
// because nothing the server said before TLS reaches the session.
#include <gtest/gtest.h>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/imap/operations.hpp"
#include "larkspine/mail/policy/test_pki.hpp"
#include "larkspine/mail/policy/trust_for_testing.hpp"
#include "session_support.hpp"

namespace larkspine::mail::imap {
namespace {

using namespace std::chrono_literals;
using testing::PeerStep;
using testing::ScriptedPeer;

// Must stay above kProtectedWrites, which is built from it: globals in one file are initialised
// from top to bottom.
const std::string kLogin(testing::kLoginLine);
// A marker that scripts put into server texts, both before and after TLS. The test searches errors
// and the captured log for it.
constexpr std::string_view kAttackerText = "Attacker-controlled";

// What the server does once TLS is up: fixed capabilities, a login, then a
// mailbox of 2 messages with one folder, so injected data would show.
std::vector<PeerStep> protected_tail() {
  // Each read_line takes one client command before its answer is sent, so the steps must follow
  // the order in kProtectedWrites. The tags are fixed text: a command added to the session before
  // LIST would shift them and break the script. Tag numbering starts afresh after the handshake,
  // which is why LOGIN is A0001 again although STARTTLS already used that tag.
  return {PeerStep::start_tls(),
          PeerStep::read_line(),
          PeerStep::send("* OK [ALERT] after TLS " + std::string(kAttackerText) +
                         "\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nLK0001 OK done\r\n"),
          PeerStep::read_line(),
          PeerStep::send("A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS] in\r\n"),
          PeerStep::read_line(),
          PeerStep::send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\nA0002 OK [READ-WRITE] done\r\n"),
          PeerStep::read_line(),
          PeerStep::send("* LIST () \"/\" INBOX\r\nA0003 OK done\r\n"),
          PeerStep::read_to_end()};
}

// What the client must send once TLS is up. It asks for capabilities again even when the greeting
// already listed them, since that list came in plaintext.
const std::string kProtectedWrites =
    "LK0001 CAPABILITY\r\n" + kLogin + "A0002 SELECT \"INBOX\"\r\nA0003 LIST \"\" \"*\"\r\n";

// One scripted server with the two things checked for it: how opening the session ends, and
// exactly which bytes the client sent.
struct VectorCase {
  const char* name;
  std::vector<PeerStep> script;
  const char* outcome;  // the diagnostic, or "ok" when the session opens
  // Plaintext and decrypted bytes together, in order. In the refused cases it holds no LOGIN line,
  // which shows that the password was never sent; an empty string means the client gave up on the
  // greeting alone.
  std::string client_wrote;
  // Generous, so TLS on a loaded machine cannot fail a step; short only where the deadline is tested.
  std::chrono::milliseconds timeout = 20s;
};

// Puts a plaintext opening in front of the steps that follow the handshake.
std::vector<PeerStep> join(std::vector<PeerStep> first, std::vector<PeerStep> rest) {
  return testing::then(std::move(first), std::move(rest));
}

// Builds the table afresh on each call, so the caller may move scripts out of it. A new case needs
// the exact diagnostic and the exact client bytes. If the server falls silent while the client
// waits, it also needs a short timeout, because the test really waits for it to run out.
std::vector<VectorCase> cases() {
  const auto greet = [](std::string text) { return PeerStep::send(std::move(text)); };
  // Lists STARTTLS, so the client goes straight to the upgrade. A greeting with no capability list
  // makes it send LK0001 CAPABILITY first.
  const std::string starttls_greeting = "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] IMAP server ready.\r\n";
  // The full client side when the greeting listed the capabilities. A case where the client has to
  // ask puts the CAPABILITY line in front of it.
  const std::string upgrade = "A0001 STARTTLS\r\n" + kProtectedWrites;
  // Where injected bytes stand decides the outcome. Before the STARTTLS OK they are read and
  // dropped, and the upgrade goes on; behind it, in the same send, they are already waiting when
  // TLS should start, and the connection is refused. The injected FETCH literals must really be 28
  // bytes long (16 for the From line with its break, 2 for the empty line, 10 for the body), or
  // the parser would lose its place before the tagged OK. A tag the client did not use, such as 2,
  // does not complete its command.
  return {
      // Negotiation: STARTTLS hidden, missing, refused or answered oddly.
      {"capability and starttls hidden",
       {greet("* OK IMAP server ready.\r\n"), PeerStep::read_line(), PeerStep::read_to_end()},
       "imap.capability.timeout",
       "LK0001 CAPABILITY\r\n",
       1s},
      {"capability hidden, answered BAD",
       {greet("* OK IMAP server ready.\r\n"), PeerStep::read_line(), PeerStep::send("LK0001 BAD unknown\r\n"),
        PeerStep::read_to_end()},
       "imap.capability.refused",
       "LK0001 CAPABILITY\r\n"},
      {"only IMAP4 listed",
       {greet("* OK [CAPABILITY IMAP4] IMAP server ready.\r\n"), PeerStep::read_to_end()},
       "transport.starttls_not_advertised",
       ""},
      {"asked, STARTTLS not listed",
       {greet("* OK IMAP server ready.\r\n"), PeerStep::read_line(),
        PeerStep::send("* CAPABILITY IMAP4 AUTH=PLAIN\r\nLK0001 OK done\r\n"), PeerStep::read_to_end()},
       "transport.starttls_not_advertised",
       "LK0001 CAPABILITY\r\n"},
      {"plaintext AUTH offered instead",
       {greet("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=LOGIN] IMAP server ready.\r\n"), PeerStep::read_to_end()},
       "transport.starttls_not_advertised",
       ""},
      {"STARTTLS answered NO",
       {greet(starttls_greeting), PeerStep::read_line(), PeerStep::send("A0001 NO do not begin TLS now.\r\n"),
        PeerStep::read_to_end()},
       "imap.starttls.refused",
       "A0001 STARTTLS\r\n"},
      {"STARTTLS answered BAD",
       {greet(starttls_greeting), PeerStep::read_line(), PeerStep::send("A0001 BAD do not begin TLS now.\r\n"),
        PeerStep::read_to_end()},
       "imap.starttls.rejected_as_malformed",
       "A0001 STARTTLS\r\n"},
      {"STARTTLS answered with a continuation",
       {greet(starttls_greeting), PeerStep::read_line(), PeerStep::send("+ continue with something.\r\n")},
       "imap.starttls.connection_lost",
       "A0001 STARTTLS\r\n"},
      {"STARTTLS ignored after a reordered capability answer",
       {greet("* OK z7fkPNEe\r\n"), PeerStep::read_line(),
        PeerStep::send("2 OK begin TLS now\r\n* CAPABILITY IMAP4REV1 STARTTLS LOGINDISABLED\r\nLK0001 OK done\r\n"),
        PeerStep::read_line(), PeerStep::read_to_end()},
       "imap.starttls.timeout",
       "LK0001 CAPABILITY\r\nA0001 STARTTLS\r\n",
       1s},
      {"PREAUTH offering STARTTLS",
       {greet("* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] IMAP server ready.\r\n"),
        PeerStep::read_to_end()},
       "imap.greeting.preauth_unsupported",
       ""},
      {"PREAUTH without capabilities",
       {greet("* PREAUTH X0n0fCj9\r\n"), PeerStep::read_to_end()},
       "imap.greeting.preauth_unsupported",
       ""},
      {"normal upgrade with LOGINDISABLED before TLS",
       join({greet(starttls_greeting), PeerStep::read_line(), PeerStep::send("A0001 OK begin STARTTLS now.\r\n")},
            protected_tail()),
       "ok", upgrade},
      {"upgrade after asking for capabilities",
       join({greet("* OK IMAP server ready.\r\n"), PeerStep::read_line(),
             PeerStep::send("* CAPABILITY IMAP4rev1 STARTTLS LOGIN-REFERRALS\r\nLK0001 OK done\r\n"),
             PeerStep::read_line(), PeerStep::send("A0001 OK begin\r\n")},
            protected_tail()),
       "ok", "LK0001 CAPABILITY\r\n" + upgrade},

      // Buffering: bytes behind the STARTTLS OK are refused, never replayed after the handshake.
      {"capabilities injected behind the OK",
       {greet(starttls_greeting), PeerStep::read_line(),
        PeerStep::send("A0001 OK begin STARTTLS now.\r\n* CAPABILITY IMAP4REV1 AUTH=PLAIN AUTH=LOGIN\r\n"
                       "2 OK capability done.\r\n"),
        PeerStep::read_to_end()},
       "imap.starttls.data_before_handshake",
       "A0001 STARTTLS\r\n"},
      {"alert behind the OK",
       {greet(starttls_greeting), PeerStep::read_line(),
        PeerStep::send("A0001 OK begin STARTTLS now.\r\n* OK [ALERT] suffix " + std::string(kAttackerText) + "\r\n"),
        PeerStep::read_to_end()},
       "imap.starttls.data_before_handshake",
       "A0001 STARTTLS\r\n"},
      {"BYE behind the OK",
       {greet(starttls_greeting), PeerStep::read_line(),
        PeerStep::send("A0001 OK begin STARTTLS now.\r\n* BYE close the connection please.\r\n"),
        PeerStep::read_to_end()},
       "imap.starttls.data_before_handshake",
       "A0001 STARTTLS\r\n"},
      {"alert before the OK",
       join({greet(starttls_greeting), PeerStep::read_line(),
             PeerStep::send("* OK [ALERT] prefix " + std::string(kAttackerText) +
                            "\r\nA0001 OK begin STARTTLS now.\r\n")},
            protected_tail()),
       "ok", upgrade},

      // Tampering: untagged data before TLS, after the greeting or before the STARTTLS OK.
      {"mailbox data after the greeting",
       join(
           {greet(starttls_greeting +
                  "* LIST () \"/\" \"Click me! <Payload>\"\r\n* 54321 EXISTS\r\n* 12345 RECENT\r\n"
                  "* 1 EXPUNGE\r\n* SEARCH 1 2 3\r\n* FLAGS (\\Flagged)\r\n* CAPABILITY IDLE\r\n"
                  "* STATUS INBOX (MESSAGES 718001 UIDVALIDITY 718005)\r\n* OK [REFERRAL imaps://example.org:993] x\r\n"
                  "* 1 FETCH (BODY[] {28}\r\nFrom: Injected\r\n\r\nInjected\r\n)\r\n"),
            PeerStep::read_line(), PeerStep::send("A0001 OK begin\r\n")},
           protected_tail()),
       "ok", upgrade},
      {"mailbox data before the STARTTLS OK",
       join({greet(starttls_greeting), PeerStep::read_line(),
             PeerStep::send(
                 "* LIST () \"/\" 7XiYhgS7\r\n* 54321 EXISTS\r\n* CAPABILITY IDLE\r\n"
                 "* OK [UIDVALIDITY 529005] x\r\n* 1 FETCH (BODY[] {28}\r\nFrom: Injected\r\n\r\nInjected\r\n)\r\n"
                 "A0001 OK ready for starttls\r\n")},
            protected_tail()),
       "ok", upgrade},

      // Greetings that are not greetings; spoofing texts in codes.
      {"invalid greeting",
       {greet("1Gdo00V4 wFaIW2WP\r\n* OK DHYw9lXw\r\n"), PeerStep::read_to_end()},
       "imap.greeting.io.InvalidData",
       ""},
      {"NO greeting",
       {greet("* NO [ALERT] " + std::string(kAttackerText) + "\r\n"), PeerStep::read_to_end()},
       "imap.greeting.not_a_greeting",
       ""},
      {"BAD greeting",
       {greet("* BAD [PARSE] uNiQTghK\r\n"), PeerStep::read_to_end()},
       "imap.greeting.not_a_greeting",
       ""},
      {"alert in the greeting",
       {greet("* OK [ALERT] " + std::string(kAttackerText) + "\r\n"), PeerStep::read_line(),
        PeerStep::send("* CAPABILITY IMAP4rev1\r\nLK0001 OK done\r\n"), PeerStep::read_to_end()},
       "transport.starttls_not_advertised",
       "LK0001 CAPABILITY\r\n"},
      {"BADCHARSET in the greeting",
       {greet("* OK [BADCHARSET (kkgIhdNV)] MyF21bpV\r\n"), PeerStep::read_line(), PeerStep::send("LK0001 OK done\r\n"),
        PeerStep::read_to_end()},
       "transport.starttls_not_advertised",
       "LK0001 CAPABILITY\r\n"},
  };
}

// Runs each case against its own peer. Refused cases are checked for what they leak, successful
// ones for whether plaintext data got into the session.
TEST(StartTlsVectors, EachIsRefusedOrHarmless) {
  policy::testing::TestPki pki;
  const auto identity = pki.issue({});
  // The reference is not const because the script is moved out of the case below; the name,
  // outcome and expected bytes are still read afterwards.
  for (VectorCase& c : cases()) {
    // Created anew for each case and before the peer, so the log checks cover the whole exchange
    // of this case and nothing from the one before.
    log::CaptureForTesting capture;
    ScriptedPeer peer(std::move(c.script), identity);
    auto config = testing::loopback_config(peer.port());
    // Replaces the plaintext mode that loopback_config sets; without it no case would try to
    // upgrade.
    config.tls_mode = TlsMode::StartTlsRequired;
    config.operation_timeout = c.timeout;
    // The peer's certificate comes from this test CA, so the handshake can succeed only with that
    // CA as the trust anchor.
    config.trust = policy::TrustForTesting::only_anchor_for_testing(pki.ca().cert_pem);
    // These live outside the coroutine because the session is gone when with_session returns. If
    // login fails the body never runs and they keep their default values, so the error branch must
    // leave the iteration before they are read.
    Result<MailboxStatus> selected;
    Result<std::vector<ImapListEntry>> listed;
    ImapCapabilities capabilities;
    auto error =
        testing::with_session(config, testing::password("secret"), [&](ImapSession& session) -> asio::awaitable<void> {
          // Copied after login, so it shows the list the session ended up with.
          capabilities = session.capabilities;
          // SELECT has to come before LIST, since the script answers them in that order under the
          // tags A0002 and A0003.
          selected = co_await select_mailbox(session, "INBOX");
          listed = co_await list(session);
        });
    // An error without a diagnostic becomes an empty string, which no case expects, so it fails
    // the comparison instead of passing unnoticed.
    const std::string outcome = error ? error->diagnostic.value_or("") : "ok";
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // Compared as a whole, so one extra, missing or reordered command fails the case.
    EXPECT_EQ(peer.received(), c.client_wrote) << c.name;
    if (error) {
      // The server's words are never carried into the error or the log.
      EXPECT_EQ(error->message.find(kAttackerText), std::string::npos) << c.name;
      // The log gets the same check as the error message, since server text could leak through
      // either.
      EXPECT_FALSE(capture.contains_text(kAttackerText)) << c.name;
      continue;
    }
    // Only what came over TLS counts.
    EXPECT_FALSE(capabilities.idle) << c.name;
    // UIDPLUS is offered only in the login answer inside TLS, so it proves that this answer was
    // used. IDLE appears only in the injected plaintext lines.
    EXPECT_TRUE(capabilities.uidplus) << c.name;
    // A failed ASSERT leaves the whole test and skips the remaining cases, but the lines below
    // dereference the result and need it.
    ASSERT_TRUE(selected) << c.name;
    // The injected lines claim 54321 messages and a UIDVALIDITY of 529005, so a leak would show up
    // here as a different number.
    EXPECT_EQ(selected->exists, 2u) << c.name;
    EXPECT_EQ(selected->uid_validity, 5u) << c.name;
    ASSERT_TRUE(listed) << c.name;
    // A folder injected before TLS would make this 2. The check also guards the call to front()
    // below.
    ASSERT_EQ(listed->size(), 1u) << c.name;
    EXPECT_EQ(listed->front().name, "INBOX") << c.name;
    // The protected script sends the marker in an alert as well, so server text must stay out of
    // the log even when it came over TLS.
    EXPECT_FALSE(capture.contains_text(kAttackerText)) << c.name;
  }
}

}  // namespace
}  // namespace larkspine::mail::imap
