// Against a real server: aiosmtpd on 127.0.0.1 in its three modes.
#include "aiosmtpd_fixture.hpp"
#include "smtp_test_support.hpp"

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/core/log.hpp>

namespace larkspine::mail::smtp {
namespace {

using policy::testing::LeafOptions;
using testing::AiosmtpdPeer;
using testing::config_for;
using testing::connect_submit_quit;
using testing::diagnostic_of;
using testing::pki;
using testing::run_coroutine;

// The body holds a line that starts with a dot and a line that is nothing but a dot. Sent without
// dot-stuffing, the second would end the DATA phase early and "last line" would be missing from
// the message.
const std::string kMessage =
    "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: hi\r\n\r\n"
    "first\r\n.hidden line\r\n.\r\nlast line\r\n";

// The log carries the message as base64, so its bytes, CRLFs included, survive the JSON lines.
// Content that does not decode becomes an empty string, which then fails the comparison with the
// message that was sent.
std::string content_of(const nlohmann::json& event) {
  const auto bytes = base64_decode_strict(event.at("content_b64").get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// Keeps the logged order, so back() on the result is the latest event of that kind.
std::vector<nlohmann::json> only(const std::vector<nlohmann::json>& events, std::string_view kind) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events) {
    if (e.at("event") == kind) {
      out.push_back(e);
    }
  }
  return out;
}

TEST(Aiosmtpd, SubmitsInEveryModeWithTheMessageIntact) {
  // Each row pairs a server mode with the client mode that fits it; tls is what the server itself
  // should log about the connection, so the encryption is confirmed from the far side.
  const struct {
    const char* server_mode;
    TlsMode mode;
    bool tls;
  } modes[] = {
      {"starttls", TlsMode::StartTlsRequired, true},
      {"implicit", TlsMode::Implicit, true},
      {"plain", TlsMode::PlaintextLocalhostOnly, false},
      {"starttls,login-only", TlsMode::StartTlsRequired, true},  // AUTH LOGIN
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.server_mode);
    // A new server for each row starts with a new log, which is why exactly one "data" event is
    // expected below.
    AiosmtpdPeer server(m.server_mode, pki().issue({}));
    auto config = config_for(m.mode, server.port(), "localhost");
    const auto result = run_coroutine(connect_submit_quit(config, "alice@example.org", {"bob@example.org"}, kMessage));
    // The result has layers: connected is checked first, then submitted is dereferenced to reach
    // the outcome of the submission, whose own value or error comes last. The assertions stop the
    // test before a missing layer is read.
    ASSERT_TRUE(result.connected) << diagnostic_of(result.connected.error());
    ASSERT_TRUE(*result.submitted) << diagnostic_of(result.submitted->error());
    EXPECT_TRUE((*result.submitted)->data_accepted);
    EXPECT_TRUE(*result.quit);
    const auto data = only(server.events(), "data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].at("tls"), m.tls);
    EXPECT_EQ(data[0].at("mail_from"), "alice@example.org");
    // The dot-stuffed lines arrive as written: the server removed exactly one dot.
    EXPECT_EQ(content_of(data[0]), kMessage);
  }
}

// The reply to the end of the data has a wait of its own (ten minutes by
// default, as a server may take that long): a server answering it after the
// ordinary timeout delivers, while every other exchange keeps that timeout.
TEST(Aiosmtpd, TheReplyToTheEndOfTheDataWaitsLongerThanAnyOtherExchange) {
  AiosmtpdPeer server("plain", pki().issue({}));
  // With the ordinary timeout at 1000 ms and a reply after two seconds, the first row delivers
  // because the end of the data may take ten minutes. The second row shortens that wait to 1000 ms
  // as well and fails with smtp.data.timeout. The third row has the long wait again but still
  // fails, in the envelope stage, which shows that data_end_timeout does not stretch the earlier
  // exchanges.
  const struct {
    const char* recipient;
    std::chrono::milliseconds data_end_timeout;
    const char* failure;  // none: accepted
  } cases[] = {
      {"late-bob@example.org", std::chrono::minutes(10), nullptr},
      {"late-bob@example.org", std::chrono::milliseconds(1000), "smtp.data.timeout"},
      {"laterc-bob@example.org", std::chrono::minutes(10), "smtp.envelope.timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.recipient) + " " + std::to_string(c.data_end_timeout.count()));
    auto config = config_for(TlsMode::PlaintextLocalhostOnly, server.port());
    // Both waits shortened below the server's two seconds, or only the ordinary one.
    config.timeout = std::chrono::milliseconds(1000);
    // This has to be set for each row, as it is the value that tells the first two rows apart;
    // their recipient is the same.
    config.data_end_timeout = c.data_end_timeout;
    const auto result = run_coroutine(connect_submit_quit(config, "alice@example.org", {c.recipient}, kMessage));
    ASSERT_TRUE(result.connected) << diagnostic_of(result.connected.error());
    // This asks whether a submission was attempted at all; whether it succeeded is the inner
    // value, checked in the branches below.
    ASSERT_TRUE(result.submitted.has_value());
    if (c.failure == nullptr) {
      ASSERT_TRUE(*result.submitted) << diagnostic_of(result.submitted->error());
      EXPECT_TRUE((*result.submitted)->data_accepted);
    } else {
      ASSERT_FALSE(*result.submitted);
      EXPECT_EQ(diagnostic_of(result.submitted->error()), c.failure);
    }
  }
}

TEST(Aiosmtpd, RecipientOutcomesAndRefusals) {
  // One server takes the submissions of all the blocks below, and its log keeps growing. The event
  // counts are therefore totals over the blocks so far, and reordering or inserting a block
  // changes them.
  AiosmtpdPeer server("plain", pki().issue({}));
  {
    auto config = config_for(TlsMode::PlaintextLocalhostOnly, server.port());
    const auto result = run_coroutine(
        connect_submit_quit(config, "", {"ok@example.org", "r550@example.org", "r451@example.org"}, kMessage));
    // The submission as a whole succeeds although two of the three recipients are refused; their
    // refusals are reported per recipient instead of as an error.
    ASSERT_TRUE(result.submitted && *result.submitted);
    const auto& recipients = (*result.submitted)->recipients;
    ASSERT_EQ(recipients.size(), 3u);
    EXPECT_EQ((std::vector<bool>{recipients[0].accepted, recipients[1].accepted, recipients[2].accepted}),
              (std::vector<bool>{true, false, false}));
    // The results stand in the order the recipients were given, each with the reply code of its
    // own RCPT TO, so a caller can match them by position.
    EXPECT_EQ((std::vector<std::optional<std::uint16_t>>{recipients[0].code, recipients[1].code, recipients[2].code}),
              (std::vector<std::optional<std::uint16_t>>{250, 550, 451}));
    EXPECT_EQ(recipients[1].detail, "5.1.1 mailbox unavailable");  // white space collapsed and trimmed
    EXPECT_TRUE((*result.submitted)->data_accepted);
    const auto data = only(server.events(), "data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].at("mail_from"), "<>");  // the null reverse-path
    // The refused recipients are not part of the transaction that the server completed.
    EXPECT_EQ(data[0].at("rcpt_tos"), nlohmann::json::array({"ok@example.org"}));
  }
  {
    // Every recipient refused: RSET instead of DATA.
    auto config = config_for(TlsMode::PlaintextLocalhostOnly, server.port());
    const auto result = run_coroutine(connect_submit_quit(config, "alice@example.org", {"r550@example.org"}, kMessage));
    // Having no accepted recipient is still not an error here: the submission returns a value
    // whose data_accepted is false.
    ASSERT_TRUE(result.submitted && *result.submitted);
    EXPECT_FALSE((*result.submitted)->data_accepted);
    EXPECT_EQ(only(server.events(), "data").size(), 1u);  // still only the first
    EXPECT_EQ(only(server.events(), "rset").size(), 1u);
  }
  {
    // 552 after the data is a size refusal.
    auto config = config_for(TlsMode::PlaintextLocalhostOnly, server.port());
    // The capture has to exist before the submission runs, as the log entry read below is written
    // during it.
    log::CaptureForTesting capture;
    const auto result =
        run_coroutine(connect_submit_quit(config, "alice@example.org", {"size552@example.org"}, kMessage));
    ASSERT_TRUE(result.submitted && !*result.submitted);
    EXPECT_EQ(result.submitted->error().code, MailErrorKind::MimeLimitExceeded);
    EXPECT_EQ(diagnostic_of(result.submitted->error()), "smtp.data.rejected_for_size");
    EXPECT_EQ(capture.find("smtp.data.rejected")->field("code"), "552");
    EXPECT_TRUE(*result.quit);  // RSET was answered, so the session lived on to QUIT
  }
  // The two senders draw a 553 and a 451 to MAIL FROM. The permanent refusal is reported as a
  // fault in the account's configuration, the temporary one as the server being unavailable.
  for (const auto& [sender, kind, diagnostic] :
       {std::tuple{"bad553@example.org", MailErrorKind::AccountConfigurationInvalid,
                   "smtp.mail_from.rejected_permanently"},
        std::tuple{"busy451@example.org", MailErrorKind::SmtpUnavailable, "smtp.mail_from.rejected_temporarily"}}) {
    // Earlier blocks and the previous pass have already left RSET events in the shared log, so the
    // check below compares against this count and expects one more.
    const auto rsets_before = only(server.events(), "rset").size();
    auto config = config_for(TlsMode::PlaintextLocalhostOnly, server.port());
    const auto result = run_coroutine(connect_submit_quit(config, sender, {"bob@example.org"}, kMessage));
    ASSERT_TRUE(result.submitted && !*result.submitted);
    EXPECT_EQ(result.submitted->error().code, kind);
    EXPECT_EQ(diagnostic_of(result.submitted->error()), diagnostic);
    EXPECT_EQ(only(server.events(), "rset").size(), rsets_before + 1);
  }
}

// A 421 is the server closing the channel: the session ends at that
// recipient, whoever was accepted before, and no DATA follows.
TEST(Aiosmtpd, A421ToARecipientEndsTheSessionBeforeData) {
  AiosmtpdPeer server("plain", pki().issue({}));
  // Both orders are tried. In the first, a recipient has already been accepted when the 421
  // arrives, so carrying on to DATA would be possible; in the second, the 421 comes before the
  // other address is offered.
  for (const std::vector<std::string>& recipients :
       {std::vector<std::string>{"bob@example.org", "t421-hal@example.org"},
        std::vector<std::string>{"t421-hal@example.org", "bob@example.org"}}) {
    SCOPED_TRACE(recipients.front());
    auto config = config_for(TlsMode::PlaintextLocalhostOnly, server.port());
    log::CaptureForTesting capture;
    const auto result = run_coroutine(connect_submit_quit(config, "alice@example.org", recipients, kMessage));
    ASSERT_TRUE(result.submitted && !*result.submitted);
    EXPECT_EQ(result.submitted->error().code, MailErrorKind::SmtpUnavailable);
    // A closing server is marked transient, so the error tells the caller that a later attempt may
    // succeed.
    EXPECT_EQ(result.submitted->error().retryable, RetryClass::Transient);
    EXPECT_EQ(diagnostic_of(result.submitted->error()), "smtp.rcpt_to.service_closing");
    EXPECT_TRUE(capture.find("smtp.rcpt_to.service_closing"));
    EXPECT_TRUE(*result.quit);  // the session was dropped: QUIT sends nothing
    // The session has to be gone from the config as well, otherwise a later step could write to a
    // channel the server has closed.
    EXPECT_FALSE(config.session.has_value());
  }
  // Checked after both passes, since they share one server: neither order may leave an event
  // behind.
  EXPECT_TRUE(server.events().empty()) << "no DATA and no RSET reached the server";
}

// Addresses with non-ASCII bytes (or a header in UTF-8) go out only under
// SMTPUTF8, with the 8-bit content declared; a server without it gets no
// transaction at all, and the error names the address.
TEST(Aiosmtpd, NonAsciiAddressesGoOnlyUnderSmtpUtf8) {
  const std::string utf8_header =
      "From: alice@example.org\r\nTo: j\xC3\xBCrgen@example.org, bob@example.org\r\nSubject: hi\r\n\r\nhello\r\n";
  // Each row is sent to both servers and states the outcome for each. BODY=8BITMIME is expected
  // where the message itself holds bytes above 127: the second row has a UTF-8 sender but an ASCII
  // message, so its list is just SMTPUTF8. In the third row the envelope is ASCII and the header
  // is not, so the refusal speaks of the message and names no address.
  const struct {
    const char* name;
    std::string sender;
    std::vector<std::string> recipients;
    std::string message;
    nlohmann::json options;       // the MAIL FROM parameters under SMTPUTF8
    std::string refusal_message;  // without SMTPUTF8
  } cases[] = {
      {"UTF-8 recipient and header",
       "alice@example.org",
       {"j\xC3\xBCrgen@example.org", "bob@example.org"},
       utf8_header,
       nlohmann::json::array({"BODY=8BITMIME", "SMTPUTF8"}),
       "The outgoing mail server does not accept the address j\xC3\xBCrgen@example.org, which holds non-ASCII "
       "characters. Nothing was sent."},
      {"UTF-8 sender, 7-bit message",
       "j\xC3\xBCrgen@example.org",
       {"bob@example.org"},
       kMessage,
       nlohmann::json::array({"SMTPUTF8"}),
       "The outgoing mail server does not accept the address j\xC3\xBCrgen@example.org, which holds non-ASCII "
       "characters. Nothing was sent."},
      {"ASCII envelope, UTF-8 header",
       "alice@example.org",
       {"bob@example.org"},
       utf8_header,
       nlohmann::json::array({"BODY=8BITMIME", "SMTPUTF8"}),
       "The outgoing mail server does not accept the non-ASCII addresses this message holds. Nothing was sent."},
  };
  // The two servers differ in the smtputf8 option alone, so a difference in outcome comes from
  // that announcement.
  AiosmtpdPeer announced("plain,smtputf8", pki().issue({}));
  AiosmtpdPeer plain("plain", pki().issue({}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto config = config_for(TlsMode::PlaintextLocalhostOnly, announced.port());
      const auto result = run_coroutine(connect_submit_quit(config, c.sender, c.recipients, c.message));
      ASSERT_TRUE(result.submitted && *result.submitted) << diagnostic_of(result.submitted->error());
      EXPECT_TRUE((*result.submitted)->data_accepted);
      const auto data = only(announced.events(), "data");
      ASSERT_FALSE(data.empty());
      // The server is shared by all the rows, so the last "data" event is the one that belongs to
      // this row.
      EXPECT_EQ(data.back().at("smtputf8"), true);
      EXPECT_EQ(data.back().at("mail_options"), c.options);
      EXPECT_EQ(data.back().at("mail_from"), c.sender);
      EXPECT_EQ(data.back().at("rcpt_tos"), nlohmann::json(c.recipients));
      // Comparing the whole content shows that the UTF-8 header bytes arrive unchanged and are not
      // re-encoded on the way.
      EXPECT_EQ(content_of(data.back()), c.message);
    }
    {
      auto config = config_for(TlsMode::PlaintextLocalhostOnly, plain.port());
      const auto result = run_coroutine(connect_submit_quit(config, c.sender, c.recipients, c.message));
      ASSERT_TRUE(result.submitted && !*result.submitted);
      EXPECT_EQ(result.submitted->error().code, MailErrorKind::PolicyViolation);
      EXPECT_EQ(diagnostic_of(result.submitted->error()), "smtp.envelope.smtputf8_not_offered");
      // The full text is compared because it tells the user which address was the obstacle and
      // that nothing was sent.
      EXPECT_EQ(result.submitted->error().message, c.refusal_message);
      EXPECT_TRUE(*result.quit);  // refused before MAIL FROM, the session lived on to QUIT
    }
  }
  EXPECT_TRUE(plain.events().empty()) << "no transaction reached the server without SMTPUTF8";
  // ASCII only: no parameter, as before.
  auto config = config_for(TlsMode::PlaintextLocalhostOnly, announced.port());
  // The server announces SMTPUTF8 here too, so the empty parameter list shows that the
  // announcement alone does not switch it on; the addresses or the message have to need it.
  const auto result = run_coroutine(connect_submit_quit(config, "alice@example.org", {"bob@example.org"}, kMessage));
  ASSERT_TRUE(result.submitted && *result.submitted);
  EXPECT_EQ(only(announced.events(), "data").back().at("mail_options"), nlohmann::json::array());
  EXPECT_EQ(only(announced.events(), "data").back().at("smtputf8"), false);
}

TEST(Aiosmtpd, AdvertisedSizeIsCheckedBeforeMailFrom) {
  // The limit is 1000 bytes and the message has 1001, so it is refused at the smallest possible
  // excess.
  AiosmtpdPeer server("starttls", pki().issue({}), 1000);
  auto config = config_for(TlsMode::StartTlsRequired, server.port(), "localhost");
  const auto result =
      run_coroutine(connect_submit_quit(config, "alice@example.org", {"bob@example.org"}, std::string(1001, 'x')));
  ASSERT_TRUE(result.connected);
  ASSERT_TRUE(result.submitted && !*result.submitted);
  EXPECT_EQ(diagnostic_of(result.submitted->error()), "smtp.size.exceeds_advertised_limit");
  EXPECT_EQ(result.submitted->error().message, "The outgoing server refused this message as too large.");
  EXPECT_TRUE(*result.quit);  // the session stayed open
  // Neither a "data" nor an "rset" event was logged: the client refused by itself and had no
  // transaction to reset.
  EXPECT_TRUE(server.events().empty());
}

TEST(Aiosmtpd, SetupRefusals) {
  // Each row fails at a different point of the setup: the login, the missing STARTTLS offer, the
  // refused STARTTLS command and the TLS handshake itself. The second and third rows share an
  // error kind, so the diagnostic is what tells them apart.
  const struct {
    const char* name;
    const char* server_mode;
    TlsMode mode;
    std::string password;
    MailErrorKind kind;
    std::string diagnostic;
  } cases[] = {
      {"wrong password", "starttls", TlsMode::StartTlsRequired, "wrong", MailErrorKind::AuthenticationFailed,
       "smtp.auth.rejected"},
      {"STARTTLS not advertised", "plain", TlsMode::StartTlsRequired, "correct horse",
       MailErrorKind::TlsDowngradeRefused, "transport.starttls_not_advertised"},
      {"454 to STARTTLS", "starttls-refused", TlsMode::StartTlsRequired, "correct horse",
       MailErrorKind::TlsDowngradeRefused, "smtp.starttls.advertised_but_refused"},
      // The plaintext greeting reaches the TLS layer as a protocol error.
      {"implicit TLS to a plaintext server", "plain", TlsMode::Implicit, "correct horse",
       MailErrorKind::TlsValidationFailed, "tls.other_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AiosmtpdPeer server(c.server_mode, pki().issue({}));
    auto config = config_for(c.mode, server.port(), "localhost", "alice", c.password);
    // Started before the connection, so the password check at the end of the loop covers all that
    // is logged during the setup, the failed login included.
    log::CaptureForTesting capture;
    // No recipients and an empty message are enough, as each row has to fail before a submission
    // could begin.
    const auto result = run_coroutine(connect_submit_quit(config, "alice@example.org", {}, ""));
    ASSERT_FALSE(result.connected);
    EXPECT_EQ(result.connected.error().code, c.kind);
    EXPECT_EQ(diagnostic_of(result.connected.error()), c.diagnostic);
    EXPECT_TRUE(*result.quit);  // nothing to quit
    EXPECT_FALSE(capture.contains_text(c.password));
  }
}

TEST(Aiosmtpd, CertificateFailures) {
  // The validity times are offsets: the expired certificate ran from 48 to 24 hours ago, and the
  // next one starts 24 hours from now. The margin of a whole day keeps small clock differences
  // from changing the outcome.
  LeafOptions expired;
  expired.not_before = std::chrono::hours(-48);
  expired.not_after = std::chrono::hours(-24);
  LeafOptions not_yet;
  not_yet.not_before = std::chrono::hours(24);
  not_yet.not_after = std::chrono::hours(48);
  LeafOptions other_host;
  other_host.dns_names = {"mail.example.org"};
  // The addresses are cleared as well as the name replaced, so that the certificate has no entry
  // left that could match the local server.
  other_host.ip_addresses = {};
  LeafOptions self_signed;
  self_signed.self_signed = true;
  const struct {
    const char* name;
    LeafOptions leaf;
    bool production_trust;
    std::string diagnostic;
  } cases[] = {
      {"expired", expired, false, "tls.expired"},
      {"not yet valid", not_yet, false, "tls.not_yet_valid"},
      {"wrong host", other_host, false, "tls.hostname_mismatch"},
      {"self-signed", self_signed, false, "tls.untrusted_root"},
      // The compiled-in roots do not know the test CA: no test-only anchor leaks into production trust.
      {"production trust", LeafOptions{}, true, "tls.untrusted_root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each certificate is tried with TLS from the first byte and after STARTTLS; both paths have
    // to give the same error kind and diagnostic.
    for (const auto& [server_mode, mode] :
         {std::pair{"implicit", TlsMode::Implicit}, std::pair{"starttls", TlsMode::StartTlsRequired}}) {
      AiosmtpdPeer server(server_mode, pki().issue(c.leaf));
      auto config = config_for(mode, server.port(), "localhost");
      // The leaf in this row has default options, so the trust store is what makes it fail. The
      // swap has to come after config_for, which returns the complete config, and before the
      // connection.
      if (c.production_trust) {
        config.trust = policy::TlsTrust::compiled_roots();
      }
      const auto result = run_coroutine(connect_submit_quit(config, "", {}, ""));
      ASSERT_FALSE(result.connected) << server_mode;
      EXPECT_EQ(result.connected.error().code, MailErrorKind::TlsValidationFailed) << server_mode;
      EXPECT_EQ(diagnostic_of(result.connected.error()), c.diagnostic) << server_mode;
    }
  }
}

TEST(Aiosmtpd, BracketedIpv6NameIsUsedWithoutBrackets) {
  // "[::1]" keeps its brackets in the validated endpoint; both the connection
  // and the certificate check use the bare address.
  AiosmtpdPeer server("implicit,v6", pki().issue({}));
  auto config = config_for(TlsMode::Implicit, server.port(), "[::1]");
  EXPECT_EQ(config.endpoint.host, "[::1]");
  // With implicit TLS a successful connection includes the certificate check, so this one result
  // covers both uses of the bare address.
  const auto result = run_coroutine(connect_submit_quit(config, "", {}, ""));
  EXPECT_TRUE(result.connected) << diagnostic_of(result.connected.error());
}

}  // namespace
}  // namespace larkspine::mail::smtp
