// Seal/open throughput against raw libsodium on the same buffers, and one
// Argon2id derivation with the app lock's parameters.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "larkspine/crypto/aad.hpp"
#include "larkspine/crypto/key_envelope.hpp"
#include "larkspine/crypto/sealed_blob.hpp"

namespace {

using namespace larkspine::crypto;

// Shared by the four seal and open benchmarks, so both sides authenticate identical bytes: 9 for
// the label, then 19, 11 and 17 for the pairs, 56 in all. It is built before main runs, which
// works because encode_aad needs no libsodium set-up.
const std::vector<std::uint8_t> kAad = encode_aad({{"kind", "message"}, {"id", "0"}, {"field", "body"}});

// Times the whole of seal_blob, including the result it returns, which is built and destroyed in
// every iteration.
void seal_ours(benchmark::State& state) {
  const SecretKey key = SecretKey::random();
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    auto blob = seal_blob(key.view(), kAad, plaintext);
    benchmark::DoNotOptimize(blob);
  }
  // Counts plaintext only, leaving out tag and associated data; the other three throughput
  // benchmarks count the same way, which keeps their rates comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The baseline for seal_ours. Its output buffer is allocated once, outside the timed loop, so any
// allocation inside seal_blob counts against the larkspine side of the ratio.
void seal_raw(benchmark::State& state) {
  const SecretKey key = SecretKey::random();
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  std::vector<std::uint8_t> nonce(kNonceBytes);
  // The combined form appends the tag to the ciphertext, so 1024 bytes of plaintext need 1040
  // here.
  std::vector<std::uint8_t> out(plaintext.size() + kTagBytes);
  for (auto _ : state) {
    // Drawn inside the loop because seal_blob also uses a fresh nonce for each call; moving it out
    // would make the baseline do less work.
    randombytes_buf(nonce.data(), nonce.size());
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), kAad.data(),
                                               kAad.size(), nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void open_ours(benchmark::State& state) {
  const SecretKey key = SecretKey::random();
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  // Sealed once before timing starts, so the loop measures opening alone.
  const SealedBlob blob = *seal_blob(key.view(), kAad, plaintext);
  for (auto _ : state) {
    auto opened = open_blob(key.view(), kAad, blob);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void open_raw(benchmark::State& state) {
  const SecretKey key = SecretKey::random();
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  const SealedBlob blob = *seal_blob(key.view(), kAad, plaintext);
  std::vector<std::uint8_t> out(plaintext.size());
  for (auto _ : state) {
    unsigned long long written = 0;
    // The ciphertext length includes the tag, while the output needs room for the plaintext only.
    // The null argument is the secret nonce, which this construction does not use.
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, blob.ct.data(), blob.ct.size(),
                                                        kAad.data(), kAad.size(), blob.n.data(), key.data());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void argon2id_app_lock(benchmark::State& state) {
  const std::vector<std::uint8_t> salt(32, 7);
  const SecretBytes pin = SecretBytes::from_string("258046");
  const KdfParams params = app_lock_kdf_params();
  for (auto _ : state) {
    auto kek = derive_kek(pin.span(), salt, params);
    if (!kek) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(kek);
  }
}

// Keeps each run's time so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows such as mean and median are left out; if a name is reported again, its last
      // time wins.
      if (run.run_type == Run::RT_Iteration) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    // The base class still has to print the table, since this override replaces its reporting.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // Must come first, because the raw benchmarks call libsodium directly.
  if (sodium_init() < 0) return 1;
  for (const std::int64_t size : {std::int64_t{1024}, std::int64_t{1} << 20}) {
    // The size goes into the name here and Arg appends it again, hence the doubled number in the
    // lookups below.
    const std::string suffix = "/" + std::to_string(size);
    benchmark::RegisterBenchmark(("seal/larkspine" + suffix).c_str(), seal_ours)->Arg(size);
    benchmark::RegisterBenchmark(("seal/libsodium" + suffix).c_str(), seal_raw)->Arg(size);
    benchmark::RegisterBenchmark(("open/larkspine" + suffix).c_str(), open_ours)->Arg(size);
    benchmark::RegisterBenchmark(("open/libsodium" + suffix).c_str(), open_raw)->Arg(size);
  }
  benchmark::RegisterBenchmark("argon2id/128MiB/t3/p4", argon2id_app_lock)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthroughput ratio (larkspine / raw libsodium; goal >= 0.9)\n");
  for (const char* op : {"seal", "open"}) {
    // These texts must match the sizes registered above, or the lookups find nothing.
    for (const char* size : {"1024", "1048576"}) {
      const std::string ours = std::string(op) + "/larkspine/" + size;
      const std::string raw = std::string(op) + "/libsodium/" + size;
      // Names carry the argument, e.g. "seal/larkspine/1024/1024".
      const auto ours_it = reporter.seconds_.find(ours + "/" + size);
      const auto raw_it = reporter.seconds_.find(raw + "/" + size);
      // A benchmark filter on the command line can leave out either side; such a pair has no
      // ratio.
      if (ours_it == reporter.seconds_.end() || raw_it == reporter.seconds_.end()) continue;
      // Both sides process equal bytes, so the throughput ratio is the inverse time ratio: raw 90
      // ns against ours 100 ns prints 0.900.
      std::printf("  %s %7s bytes: %.3f\n", op, size, raw_it->second / ours_it->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
