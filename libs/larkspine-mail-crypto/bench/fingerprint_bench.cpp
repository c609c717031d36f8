// Keyed BLAKE3 fingerprint throughput.
#include <benchmark/benchmark.h>

#include <string>

#include "larkspine/mail/crypto/fingerprint.hpp"

namespace {

using namespace larkspine::mail::crypto;

void keyed_fingerprint_throughput(benchmark::State& state) {
  // Key, context and value are built once outside the timed loop, so key generation and allocation
  // of the input are not measured.
  const SecretKey key = SecretKey::random();
  const RecordContext context{.kind = "message", .field = "message_id", .record_id = larkspine::mail::new_uuid_v4()};
  const std::string value(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(keyed_fingerprint(key.view(), context, value));
  // Counts only the value's bytes; the context is hashed too, which weighs most on the 64-byte
  // run.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(keyed_fingerprint_throughput)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20);

}  // namespace
