/*
 * Times three costs with Google Benchmark: filling an engine with an identity and a number of peer
 * keys, generating an account key, and deciding how to send to fifty recipients. Key files and the
 * recipient list are prepared before the timed loops, so they do not count. The two engine
 * benchmarks create a fresh engine in each iteration, so no keys carry over from one to the next.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <larkspine/mail/openpgp/engine.hpp>
#include <larkspine/mail/openpgp/send_decision.hpp>

namespace larkspine::mail::openpgp {
namespace {

// The path starts from this source file and goes up from bench to the library root, so the source
// tree must be present at run time. A file that cannot be opened yields an empty vector.
std::vector<std::uint8_t> fixture(const char* name) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/data" / name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Building an engine: import the identity and every stored peer key, as the key store does.
void BM_EngineBuild(benchmark::State& state) {
  const auto identity_blob = fixture("alice.sec.asc");
  const auto peer_blob = fixture(state.range(1) == 0 ? "alice.pub.asc" : "rsa3072.pub.asc");
  for (auto _ : state) {
    AccountPgpEngine engine;
    auto identity = import_private_key(identity_blob);
    auto unlocked = unlock_secret_keys(*identity, {});
    set_engine_identity(engine, std::move(*unlocked), new_mailbox_address(std::nullopt, "alice", "example.org"));
    // The same blob is imported again for each peer, so parsing is part of the cost per key; only
    // the address differs.
    for (int i = 0; i < state.range(0); ++i) {
      auto peer = import_certificate(peer_blob);
      insert_contact_key(engine, new_mailbox_address(std::nullopt, "peer" + std::to_string(i), "example.org"), *peer,
                         PeerTrust::UnverifiedKey, KeySource::Autocrypt, 0, PreferEncrypt::Mutual);
    }
    benchmark::DoNotOptimize(engine);
  }
}
// Six runs: 0, 100 or 1000 peers, each with either key file. Zero peers measures the identity
// alone.
BENCHMARK(BM_EngineBuild)->ArgsProduct({{0, 100, 1000}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_GenerateAccountKey(benchmark::State& state) {
  for (auto _ : state) {
    AccountPgpEngine engine;
    benchmark::DoNotOptimize(generate_account_key(engine, new_mailbox_address("Me", "me", "example.org")));
  }
}
BENCHMARK(BM_GenerateAccountKey)->Unit(benchmark::kMillisecond);

// Each recipient has one unverified Autocrypt key, and the call enables Autocrypt but not WKD.
void BM_DecideSend50(benchmark::State& state) {
  std::vector<SendRecipient> recipients;
  for (int i = 0; i < 50; ++i) {
    recipients.push_back(
        SendRecipient{new_mailbox_address(std::nullopt, "r" + std::to_string(i), "example.org"),
                      {KeyCandidate{"FPR" + std::to_string(i), KeySource::Autocrypt, PeerTrust::UnverifiedKey}},
                      PeerTrust::UnverifiedKey});
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(decide_send(EncryptionPolicy::WhenPossible, recipients, true, false));
  }
}
BENCHMARK(BM_DecideSend50);

}  // namespace
}  // namespace larkspine::mail::openpgp
