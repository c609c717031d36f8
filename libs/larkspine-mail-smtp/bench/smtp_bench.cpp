// Submission to a loopback aiosmtpd, and the cost of message transparency
// against a plain copy of the same bytes.
#include "aiosmtpd_fixture.hpp"
#include "transport/protocol.hpp"

#include <larkspine/mail/policy/run_coroutine.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>

#include <benchmark/benchmark.h>

#include <cstring>

namespace larkspine::mail::smtp {
namespace {

// Both in-memory benchmarks walk the 64 MiB message in pieces of this size, 256 per iteration, so
// their figures differ by the work done on a piece and not by the access pattern.
constexpr std::size_t kChunk = 256 * 1024;

// Mail-like text: 76-character lines, every 50th starting with a dot.
std::string make_message(std::size_t size) {
  std::string message = "From: a@example.org\r\nTo: b@example.org\r\nSubject: bench\r\n\r\n";
  std::size_t line = 0;
  while (message.size() < size) {
    message += (line++ % 50 == 0) ? "." : "x";
    message.append(75, 'y');
    message += "\r\n";
  }
  // The loop can overshoot by up to 77 bytes; cutting to the exact size may end the message in the
  // middle of a line.
  message.resize(size);
  return message;
}

const std::string& message_64mib() {
  // Built on first use and shared by both benchmarks, outside their timed loops.
  static const std::string message = make_message(64u << 20);
  return message;
}

void BM_DotStuffing64MiB(benchmark::State& state) {
  const std::string& message = message_64mib();
  std::string chunk;
  // Stuffing at most doubles a piece (a bare LF becomes CR LF, a leading dot two dots), and
  // finish() adds up to 5 bytes. With this much reserved the timed loop does not allocate.
  chunk.reserve(kChunk * 2 + 8);
  for (auto _ : state) {
    // The stuffer remembers line state from piece to piece, so a new message needs a new one.
    detail::DotStuffer stuffer;
    for (std::size_t offset = 0; offset < message.size(); offset += kChunk) {
      chunk.clear();
      stuffer.feed(std::string_view(message).substr(offset, kChunk), chunk);
      benchmark::DoNotOptimize(chunk.data());
    }
    stuffer.finish(chunk);
    benchmark::ClobberMemory();
  }
  // Counts message bytes, not the longer stuffed output, which keeps the rate comparable with the
  // plain copy.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_DotStuffing64MiB)->Unit(benchmark::kMillisecond);

void BM_PlainCopy64MiB(benchmark::State& state) {
  const std::string& message = message_64mib();
  std::string chunk(kChunk, '\0');
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < message.size(); offset += kChunk) {
      const std::size_t take = std::min(kChunk, message.size() - offset);
      std::memcpy(chunk.data(), message.data() + offset, take);
      // The copied bytes are not read by anything, so without this the compiler could drop the
      // copy.
      benchmark::DoNotOptimize(chunk.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_PlainCopy64MiB)->Unit(benchmark::kMillisecond);

// Tries QUIT even when the submission failed, and reports success only if both went through.
// message is held by reference and must outlive the coroutine.
asio::awaitable<bool> submit_once(SmtpClientConfig& config, const std::vector<std::uint8_t>& message) {
  std::string sender = "a@example.org";
  std::vector<std::string> recipients{"b@example.org"};
  auto outcome = co_await submit_message(config, std::move(sender), std::move(recipients), message);
  auto quit = co_await smtp_quit(config);
  co_return outcome && outcome->data_accepted&& quit.has_value();
}

void BM_SubmitToLoopbackAiosmtpd(benchmark::State& state) {
  // Made once for all six argument pairs, so key generation is not repeated for each.
  static const policy::testing::TestPki pki;
  const bool tls = state.range(1) != 0;
  testing::AiosmtpdPeer server(tls ? "implicit" : "plain", pki.issue({}));
  const std::string text = make_message(static_cast<std::size_t>(state.range(0)) << 20);
  const std::vector<std::uint8_t> message(text.begin(), text.end());
  for (auto _ : state) {
    // A new config for each iteration puts session set-up and QUIT inside the timed loop; they
    // weigh most at 1 MiB.
    auto config = smtp_config_for_account(ServerLogin{"localhost", "alice", SecretText("correct horse"), server.port(),
                                                      tls ? TlsMode::Implicit : TlsMode::PlaintextLocalhostOnly},
                                          policy::TrustForTesting::only_anchor_for_testing(pki.ca().cert_pem));
    if (!config || !policy::testing::run_coroutine(submit_once(*config, message))) {
      state.SkipWithError("submission failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
// Two fixed iterations for each pair of size and TLS setting, instead of letting the library
// choose a count for submissions of up to 64 MiB.
BENCHMARK(BM_SubmitToLoopbackAiosmtpd)
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->ArgNames({"MiB", "tls"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
}  // namespace larkspine::mail::smtp
