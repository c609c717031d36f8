/*
 * Exercises Connection, and the name lookup beneath it, against a ScriptedPeer that plays a fixed
 * list of steps on a local port. Coroutine helpers hold one short conversation and return what
 * they saw as plain values; the tests run them to completion and compare the result with what the
 * peer recorded. Certificates come from the one CA behind pki(), which also supplies the trust
 * anchor. Network calls carry deadlines, so a stalled peer shows up as a failure value instead of
 * a hang.
 */
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/scripted_peer.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>

#include "net/resolve.hpp"
#include "net/tls.hpp"
#include <larkspine/mail/policy/run_coroutine.hpp>

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <thread>

namespace larkspine::mail::policy {
namespace {

using namespace std::chrono_literals;
using testing::KeyAndCert;
using testing::LeafOptions;
using testing::PeerStep;
using testing::run_coroutine;
using testing::ScriptedPeer;
using testing::TestPki;

// Created on first use and then shared, so the CA is generated once. Leaf certificates and the
// trust anchor must come from this same instance, or valid chains would be refused.
const TestPki& pki() {
  static const TestPki instance;
  return instance;
}

// Logs the conversation as strings: where the peer is, each line read, and the name of the failure
// that ended it. The parameters are taken by value so that the coroutine frame owns them across
// suspensions.
asio::awaitable<std::vector<std::string>> talk(std::string host, std::uint16_t port) {
  std::vector<std::string> seen;
  auto conn = co_await Connection::connect(host, port, deadline_after(5s));
  if (!conn) {
    seen.push_back("connect failed");
    co_return seen;
  }
  seen.push_back(conn->peer_is_loopback() ? "loopback" : "remote");
  // Four reads cover the script: "hello", "a", "b", and a last one that finds the connection
  // closed. The ping goes out after the first line because the peer waits for it before sending
  // more.
  for (int i = 0; i < 4; ++i) {
    auto line = co_await conn->read_line(64, deadline_after(5s));
    if (!line) {
      seen.push_back(std::string(net_failure_name(line.error().failure)));
      break;
    }
    seen.push_back(*line);
    if (i == 0) {
      (void)co_await conn->write_all("ping\r\n", deadline_after(5s));
    }
  }
  co_return seen;
}

TEST(Connection, PlainRoundTripThroughLiteralAndResolvedName) {
  // The bracketed IPv4 form must connect just like the bare literal and the resolved name.
  for (const std::string host : {"127.0.0.1", "localhost", "[127.0.0.1]"}) {
    // The last step sends two lines at once, so bytes beyond the first line must be kept for the
    // next read. It also shows that a bare "\n" ends a line and that line endings are returned as
    // received.
    ScriptedPeer peer({PeerStep::send("hello\r\n"), PeerStep::read_line(), PeerStep::send("a\r\nb\n")});
    const auto seen = run_coroutine(talk(host, peer.port()));
    EXPECT_EQ(seen, (std::vector<std::string>{"loopback", "hello\r\n", "a\r\n", "b\n", "Closed"})) << host;
    EXPECT_EQ(peer.received(), "ping\r\n");
  }
}

// The connect deadline stays at five seconds, so the timeout argument governs the read alone.
asio::awaitable<NetResult<std::string>> read_one_line(std::uint16_t port, std::size_t max, Clock::duration timeout) {
  auto conn = co_await Connection::connect("127.0.0.1", port, deadline_after(5s));
  if (!conn) {
    co_return std::unexpected(conn.error());
  }
  auto line = co_await conn->read_line(max, deadline_after(timeout));
  if (!line) {
    EXPECT_FALSE(conn->is_open());  // a failed read breaks the connection
  }
  co_return line;
}

TEST(Connection, WorksOnAMultiThreadedRuntime) {
  // The app runs tasks on a strand of a pool of threads; deadlines race real I/O there.
  ScriptedPeer peer({PeerStep::send("hello\r\n"), PeerStep::read_line(), PeerStep::send("a\r\nb\n")});
  asio::io_context io;
  std::optional<std::vector<std::string>> seen;
  // The strand keeps the coroutine's handlers from overlapping although four threads run the
  // context. Spawning comes before the threads start, because run() returns at once when there is
  // no work.
  asio::co_spawn(asio::make_strand(io), testing::store_result(talk("localhost", peer.port()), &seen), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&io] { io.run(); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Only read after the joins, which order the worker's write to seen before this point.
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<std::string>{"loopback", "hello\r\n", "a\r\n", "b\n", "Closed"}));
}

TEST(Connection, ReadLimitsAndDeadline) {
  {
    // 100 characters against a limit of 50: the read must fail and not hand back a truncated line.
    ScriptedPeer peer({PeerStep::send(std::string(100, 'x') + "\r\n")});
    const auto line = run_coroutine(read_one_line(peer.port(), 50, 5s));
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().failure, NetFailure::LineTooLong);
  }
  {
    // The peer stays silent for 600ms while the read may take 100ms. The 500ms bound lies between
    // the two, so a read that waited for the peer to finish would fail the test.
    ScriptedPeer peer({PeerStep::wait(600ms)});
    const auto started = Clock::now();
    const auto line = run_coroutine(read_one_line(peer.port(), 50, 100ms));
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().failure, NetFailure::Timeout);
    EXPECT_LT(Clock::now() - started, 500ms);
  }
}

TEST(Connection, RefusedConnectionReportsTheLastError) {
  // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, leaving
  // a port number on which nothing listens.
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  const auto conn = run_coroutine(Connection::connect("127.0.0.1", port, deadline_after(5s)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().failure, NetFailure::ConnectFailed);
  EXPECT_EQ(conn.error().code, std::error_code(asio::error::connection_refused));
}

TEST(Connection, LookupOutcomes) {
  using detail::ResolveOutcome;
  // A lookup still running at the deadline is abandoned, not waited for.
  const auto started = Clock::now();
  // The lookup sleeps 1500ms against a 100ms deadline; finishing within 1000ms proves that the
  // caller did not wait for it.
  const auto slow = run_coroutine(
      detail::resolve_on_pool("slow.example", 25, deadline_after(100ms), [](const std::string&, std::uint16_t) {
        std::this_thread::sleep_for(1500ms);
        return ResolveOutcome{};
      }));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().failure, NetFailure::Timeout);
  EXPECT_LT(Clock::now() - started, 1000ms);

  // A lookup that succeeds with no endpoints is NoAddress; one that returns an error code, as in
  // the next case, is ResolveFailed.
  const auto empty = run_coroutine(detail::resolve_on_pool(
      "empty.example", 25, deadline_after(5s), [](const std::string&, std::uint16_t) { return ResolveOutcome{}; }));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().failure, NetFailure::NoAddress);

  const auto failed = run_coroutine(
      detail::resolve_on_pool("bad.invalid", 25, deadline_after(5s), [](const std::string&, std::uint16_t) {
        return ResolveOutcome{std::error_code(1, detail::resolver_category()), {}};
      }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().failure, NetFailure::ResolveFailed);
}

TEST(Connection, LookupOutlivedByItsRuntime) {
  // The runtime goes away while the lookup still runs; the pool thread must
  // then leave the dead runtime alone (a sanitizer build sees any touch).
  {
    asio::io_context io;
    std::optional<NetResult<std::vector<asio::ip::tcp::endpoint>>> never;
    asio::co_spawn(io,
                   testing::store_result(detail::resolve_on_pool("slow.example", 25, deadline_after(60s),
                                                                 [](const std::string&, std::uint16_t) {
                                                                   std::this_thread::sleep_for(300ms);
                                                                   return detail::ResolveOutcome{};
                                                                 }),
                                         &never),
                   asio::detached);
    // 50ms is enough to start the 300ms lookup but not to finish it, so the context is destroyed
    // with the coroutine still suspended.
    io.run_for(50ms);
    EXPECT_FALSE(never);
  }
  std::this_thread::sleep_for(600ms);  // the lookup ends here, after the runtime
}

// The echoed text stays empty when the handshake fails, and also when the read after it fails.
struct TlsOutcome {
  NetResult<void> handshake;
  std::string echoed;
};

// The address to dial and the name to verify are separate arguments, so a peer on a loopback
// literal can be checked as "localhost".
asio::awaitable<TlsOutcome> tls_client(std::string host, std::uint16_t port, std::string server_name, TlsTrust trust) {
  auto conn = co_await Connection::connect(host, port, deadline_after(5s));
  if (!conn) {
    co_return TlsOutcome{std::unexpected(conn.error()), {}};
  }
  auto handshake = co_await conn->start_tls(server_name, trust, deadline_after(5s));
  if (!handshake) {
    co_return TlsOutcome{handshake, {}};
  }
  EXPECT_TRUE(conn->is_tls());
  (void)co_await conn->write_all("over tls\r\n", deadline_after(5s));
  auto line = co_await conn->read_line(100, deadline_after(5s));
  co_return TlsOutcome{handshake, line.value_or("")};
}

// An empty refusal selects the success checks. expected_sni is compared only on that path, so
// refused rows leave it blank.
struct TlsCase {
  const char* name;
  LeafOptions leaf;
  std::string server_name;
  bool production_trust;
  bool ipv6;
  std::optional<CertificateOutcome> refusal;  // none: the handshake succeeds
  std::string expected_sni;
};

TEST(Connection, TlsCertificateChecks) {
  LeafOptions valid;
  LeafOptions expired;
  // Validity is relative to the moment of issue: from 48 hours ago to 24 hours ago has already
  // ended, while 24h to 48h has not begun.
  expired.not_before = -48h;
  expired.not_after = -24h;
  LeafOptions not_yet;
  not_yet.not_before = 24h;
  not_yet.not_after = 48h;
  LeafOptions other_host;
  other_host.dns_names = {"mail.example.org"};
  other_host.ip_addresses = {};
  LeafOptions self_signed;
  self_signed.self_signed = true;

  // The rows that use the default leaf options rely on those naming localhost and both loopback
  // literals. Server name indication carries DNS names only, so the two literal rows expect an
  // empty SNI although their handshakes succeed.
  const std::vector<TlsCase> cases = {
      {"dns name", valid, "localhost", false, false, std::nullopt, "localhost"},
      {"ip literal gets no sni", valid, "127.0.0.1", false, false, std::nullopt, ""},
      {"bracketed ipv6 literal", valid, "[::1]", false, true, std::nullopt, ""},
      {"expired", expired, "localhost", false, false, CertificateOutcome::Expired, ""},
      {"not yet valid", not_yet, "localhost", false, false, CertificateOutcome::NotYetValid, ""},
      {"other host", other_host, "localhost", false, false, CertificateOutcome::HostnameMismatch, ""},
      {"ip not named", other_host, "127.0.0.1", false, false, CertificateOutcome::HostnameMismatch, ""},
      {"self-signed", self_signed, "localhost", false, false, CertificateOutcome::UntrustedRoot, ""},
      {"production trust rejects the test ca", valid, "localhost", true, false, CertificateOutcome::UntrustedRoot, ""},
  };
  // Each row gets a newly issued leaf and its own peer, so the received bytes and SNI belong to
  // that row alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyAndCert identity = pki().issue(c.leaf);
    ScriptedPeer peer({PeerStep::read_line(), PeerStep::send("echo\r\n")}, identity, /*implicit_tls=*/true, c.ipv6);
    const TlsTrust trust =
        c.production_trust ? TlsTrust::compiled_roots() : TrustForTesting::only_anchor_for_testing(pki().ca().cert_pem);
    const auto outcome = run_coroutine(tls_client(c.ipv6 ? "::1" : "127.0.0.1", peer.port(), c.server_name, trust));
    if (!c.refusal) {
      ASSERT_TRUE(outcome.handshake) << net_failure_name(outcome.handshake.error().failure);
      EXPECT_EQ(outcome.echoed, "echo\r\n");
      EXPECT_EQ(peer.received(), "over tls\r\n");
      EXPECT_EQ(peer.sni(), c.expected_sni);
      continue;
    }
    ASSERT_FALSE(outcome.handshake);
    EXPECT_EQ(outcome.handshake.error().failure, NetFailure::TlsRejected);
    EXPECT_EQ(outcome.handshake.error().certificate, *c.refusal);
  }
}

// Reads one plaintext line, as a client does with the reply to STARTTLS, and then upgrades.
// Whatever arrived after that line is still buffered when start_tls runs.
asio::awaitable<NetResult<void>> starttls_after_one_line(std::uint16_t port, std::string server_name) {
  auto conn = co_await Connection::connect("127.0.0.1", port, deadline_after(5s));
  if (!conn) {
    co_return std::unexpected(conn.error());
  }
  (void)co_await conn->read_line(100, deadline_after(5s));
  co_return co_await conn->start_tls(server_name, TrustForTesting::only_anchor_for_testing(pki().ca().cert_pem),
                                     deadline_after(5s));
}

TEST(Connection, StartTlsRefusesBytesReceivedInPlaintext) {
  // The reply and an injected line arrive together, before the handshake.
  ScriptedPeer peer({PeerStep::send("220 go ahead\r\n250 injected\r\n"), PeerStep::wait(200ms)}, pki().issue({}));
  // The helper consumes the "220" line and leaves "250 injected" in the buffer. Going on would let
  // text sent without encryption pass for a reply received under TLS, so start_tls must refuse.
  const auto result = run_coroutine(starttls_after_one_line(peer.port(), "localhost"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure, NetFailure::BufferedDataBeforeTls);
  EXPECT_EQ(peer.received(), "");
}

TEST(Connection, StartTlsRefusesNamesTlsCannotCheck) {
  // In order: a space, a leading hyphen, an empty label, non-ASCII bytes and an empty name. They
  // must fail as invalid names, distinct from a certificate mismatch.
  for (const std::string name : {"bad name", "-lead.example", "label..example", "ex\xC3\xA4mple.org", ""}) {
    ScriptedPeer peer({PeerStep::send("220 go\r\n"), PeerStep::wait(100ms)}, pki().issue({}));
    const auto result = run_coroutine(starttls_after_one_line(peer.port(), name));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().failure, NetFailure::TlsServerNameInvalid) << name;
  }
}

// Text that holds no certificate still yields a TlsTrust object, one whose usable() is false, so
// callers have to ask.
TEST(Connection, CompiledRootsAreTheMozillaSet) {
  EXPECT_GT(detail::compiled_root_pems().size(), 100u);
  EXPECT_TRUE(TlsTrust::compiled_roots().usable());
  EXPECT_FALSE(TrustForTesting::only_anchor_for_testing("not a certificate").usable());
}

// The whole 127/8 block counts, not just its first address. The IPv4-mapped IPv6 form and the
// unspecified address do not.
TEST(Connection, LoopbackAddresses) {
  const auto loopback = [](const char* text) { return is_loopback_address(asio::ip::make_address(text)); };
  EXPECT_TRUE(loopback("127.0.0.1"));
  EXPECT_TRUE(loopback("127.200.1.9"));
  EXPECT_TRUE(loopback("::1"));
  EXPECT_FALSE(loopback("::ffff:127.0.0.1"));
  EXPECT_FALSE(loopback("10.0.0.1"));
  EXPECT_FALSE(loopback("::"));
}

}  // namespace
}  // namespace larkspine::mail::policy
