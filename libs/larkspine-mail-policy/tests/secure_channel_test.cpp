// The secure-channel driver with a toy line protocol: which protocol steps run
// in each mode, what reached the server, and where the driver refuses.
#include <larkspine/mail/policy/run_coroutine.hpp>
#include <larkspine/mail/policy/scripted_peer.hpp>
#include <larkspine/mail/policy/secure_channel.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspine::mail::policy {
namespace {

using namespace std::chrono_literals;
using testing::PeerStep;
using testing::ScriptedPeer;

// The table compares diagnostics, so the toy failures share one error kind and differ by this
// string alone.
MailError failure(std::string_view diagnostic) {
  return with_diagnostic(new_mail_error(MailErrorKind::Internal), diagnostic);
}

// Greeting "OK" lists nothing, "OK +" lists STARTTLS, "OK -" lists other
// capabilities; CAPA is answered with a line naming STARTTLS or not; STARTTLS
// with GO.
class ToyHooks final : public SecureChannelHooks {
 public:
  explicit ToyHooks(Connection& connection) : connection_(connection) {}
  // Protocol steps add their name before doing any I/O, so a step that then fails is still on
  // record: the "STARTTLS refused" row expects "starttls" although the answer was NO. The hooks
  // that only build an error add nothing.
  std::vector<std::string> calls;

  asio::awaitable<Result<std::optional<bool>>> read_greeting() override {
    calls.emplace_back("greeting");
    auto line = co_await read();
    if (!line) co_return std::unexpected(std::move(line.error()));
    // The answer has three values. Empty makes the driver ask with CAPA before it upgrades, true
    // lets it send STARTTLS at once, and false ends a StartTlsRequired run with nothing written. A
    // line other than the three toy greetings also counts as false.
    if (*line == "OK") co_return std::optional<bool>{};
    co_return std::optional<bool>{*line == "OK +"};
  }
  asio::awaitable<Result<bool>> query_capabilities() override {
    calls.emplace_back("capabilities");
    auto line = co_await exchange("CAPA\r\n");
    if (!line) co_return std::unexpected(std::move(line.error()));
    // A substring search over the whole line, so "CAPA STARTTLS" is true and "CAPA AUTH=PLAIN" is
    // false. The scripted answer after the handshake, "CAPA IMAP", is false too, and those rows
    // still end as upgraded: the second query does not undo the upgrade.
    co_return line->find("STARTTLS") != std::string::npos;
  }
  asio::awaitable<Result<void>> send_starttls() override {
    calls.emplace_back("starttls");
    auto line = co_await exchange("STARTTLS\r\n");
    if (!line) co_return std::unexpected(std::move(line.error()));
    // An exact match on the stripped line; the scripted "NO" ends here as toy.starttls_refused,
    // and no handshake is tried.
    if (*line != "GO") co_return std::unexpected(failure("toy.starttls_refused"));
    co_return Result<void>{};
  }
  MailError peer_not_loopback(const std::optional<asio::ip::address>&) override {
    return failure("toy.peer_not_loopback");
  }
  MailError tls_failed(const NetError&) override { return failure("toy.tls_failed"); }
  // Plaintext that arrives behind the go-ahead must not be taken for part of the encrypted
  // session. The count is ignored, so the row does not depend on how many of the 15 extra bytes
  // had arrived.
  MailError data_before_handshake(std::size_t) override { return failure("toy.data_before_handshake"); }

 private:
  // Strips the whole run of CR and LF at the end, so the hooks compare bare words such as "GO".
  // The 5 second deadline is computed anew for each line.
  asio::awaitable<Result<std::string>> read() {
    auto line = co_await connection_.read_line(256, deadline_after(5s));
    // The network error is dropped for one fixed diagnostic, so a script that ends too early shows
    // up as toy.read_failed in the comparison.
    if (!line) co_return std::unexpected(failure("toy.read_failed"));
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    co_return std::move(*line);
  }
  // One command, then one line of answer, in lockstep with the read_line and send pairs of the
  // scripts. The coroutine keeps a view, not a copy, so the command's bytes must outlive the
  // awaits; the callers pass literals.
  asio::awaitable<Result<std::string>> exchange(std::string_view command) {
    auto written = co_await connection_.write_all(command, deadline_after(5s));
    if (!written) co_return std::unexpected(failure("toy.write"));
    co_return co_await read();
  }
  // Borrowed: the connection must outlive the hooks. open() declares it before them in the same
  // coroutine, so it is destroyed after them.
  Connection& connection_;
};

// Flattens a run into values that compare directly with a table row.
struct Outcome {
  std::string result;  // the diagnostic, or the stage reached and "upgraded"
  std::vector<std::string> calls;
};

// Runs one client session against the scripted server. trust is held by reference across the
// awaits, so the caller keeps it alive until the coroutine has finished.
asio::awaitable<Outcome> open(std::uint16_t port, TlsMode mode, const TlsTrust& trust) {
  Outcome out;
  auto endpoint = validate_transport_endpoint("127.0.0.1", port, mode);
  auto connection = co_await Connection::connect(endpoint->host, endpoint->port, deadline_after(5s));
  if (!connection) co_return Outcome{"connect failed", {}};
  ToyHooks hooks(*connection);
  auto channel = co_await secure_channel(*connection, *endpoint, trust, 5s, hooks);
  // Copied before the result is looked at, so a refused run also reports which steps it reached.
  out.calls = hooks.calls;
  if (!channel) {
    // An error without a diagnostic becomes an empty string, which matches no row and so fails the
    // test.
    out.result = channel.error().diagnostic.value_or("");
  } else {
    out.result = channel->stage == TransportStage::Tls ? "tls" : "loopback plaintext";
    // Keeps the two ways to TLS apart: "tls" for the implicit handshake, "tls, upgraded" after
    // STARTTLS.
    if (channel->upgraded) out.result += ", upgraded";
  }
  co_return out;
}

TEST(SecureChannel, StepsByModeAndRefusals) {
  const testing::TestPki pki;
  // The client trusts this test CA alone, so the handshakes depend on the certificates issued
  // below and not on the machine's roots.
  const TlsTrust trust = TrustForTesting::only_anchor_for_testing(pki.ca().cert_pem);
  // The server's half after its go-ahead: handshake, one more client line, an answer without
  // STARTTLS, then reading until the client is done. That one line is the final CAPA which the
  // upgraded rows expect in client_wrote.
  const std::vector<PeerStep> after_tls = {PeerStep::start_tls(), PeerStep::read_line(),
                                           PeerStep::send("CAPA IMAP\r\n"), PeerStep::read_to_end()};
  // Takes the plaintext steps by value and appends the TLS tail, so a row spells out just what
  // differs before the handshake.
  auto then = [&](std::vector<PeerStep> first) {
    first.insert(first.end(), after_tls.begin(), after_tls.end());
    return first;
  };
  const struct {
    const char* name;
    TlsMode mode;
    std::vector<PeerStep> server;
    // Set for the server's side, apart from the client's mode; the two must agree in a row, as the
    // server then begins with a handshake and not with its greeting.
    bool implicit_tls;
    const char* result;
    std::vector<std::string> calls;
    // Everything the server received, in plaintext and under TLS joined together. Where it is
    // empty the row also shows that the client wrote no command before it stopped.
    const char* client_wrote;
  } cases[] = {
      {"implicit TLS: handshake, then the greeting",
       TlsMode::Implicit,
       {PeerStep::send("OK +\r\n"), PeerStep::read_to_end()},
       true,
       "tls",
       {"greeting"},
       ""},
      {"plaintext to this computer: the greeting only",
       TlsMode::PlaintextLocalhostOnly,
       {PeerStep::send("OK\r\n"), PeerStep::read_to_end()},
       false,
       "loopback plaintext",
       {"greeting"},
       ""},
      {"STARTTLS listed in the greeting",
       TlsMode::StartTlsRequired,
       then({PeerStep::send("OK +\r\n"), PeerStep::read_line(), PeerStep::send("GO\r\n")}),
       false,
       "tls, upgraded",
       {"greeting", "starttls", "capabilities"},
       "STARTTLS\r\nCAPA\r\n"},
      {"STARTTLS asked for",
       TlsMode::StartTlsRequired,
       then({PeerStep::send("OK\r\n"), PeerStep::read_line(), PeerStep::send("CAPA STARTTLS\r\n"),
             PeerStep::read_line(), PeerStep::send("GO\r\n")}),
       false,
       "tls, upgraded",
       {"greeting", "capabilities", "starttls", "capabilities"},
       "CAPA\r\nSTARTTLS\r\nCAPA\r\n"},
      {"STARTTLS not in the greeting's list",
       TlsMode::StartTlsRequired,
       {PeerStep::send("OK -\r\n"), PeerStep::read_to_end()},
       false,
       "transport.starttls_not_advertised",
       {"greeting"},
       ""},
      {"STARTTLS not in the answer",
       TlsMode::StartTlsRequired,
       {PeerStep::send("OK\r\n"), PeerStep::read_line(), PeerStep::send("CAPA AUTH=PLAIN\r\n"),
        PeerStep::read_to_end()},
       false,
       "transport.starttls_not_advertised",
       {"greeting", "capabilities"},
       "CAPA\r\n"},
      {"STARTTLS refused",
       TlsMode::StartTlsRequired,
       {PeerStep::send("OK +\r\n"), PeerStep::read_line(), PeerStep::send("NO\r\n"), PeerStep::read_to_end()},
       false,
       "toy.starttls_refused",
       {"greeting", "starttls"},
       "STARTTLS\r\n"},
      {"bytes behind the go-ahead",
       TlsMode::StartTlsRequired,
       {PeerStep::send("OK +\r\n"), PeerStep::read_line(), PeerStep::send("GO\r\nCAPA STARTTLS\r\n"),
        PeerStep::read_to_end()},
       false,
       "toy.data_before_handshake",
       {"greeting", "starttls"},
       "STARTTLS\r\n"},
      {"handshake fails",
       TlsMode::StartTlsRequired,
       {PeerStep::send("OK +\r\n"), PeerStep::read_line(), PeerStep::send("GO\r\n"), PeerStep::close()},
       false,
       "toy.tls_failed",
       {"greeting", "starttls"},
       "STARTTLS\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server, certificate and port for each row, so no script steps or received bytes carry
    // over.
    ScriptedPeer peer(c.server, pki.issue({}), c.implicit_tls);
    const Outcome outcome = testing::run_coroutine(open(peer.port(), c.mode, trust));
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.calls, c.calls);
    // open() has returned by now and its connection is destroyed, so the client can add nothing
    // more to what is compared.
    EXPECT_EQ(peer.received(), c.client_wrote);
  }
}

}  // namespace
}  // namespace larkspine::mail::policy
