#pragma once

// Helpers shared by the shell's benchmarks against the local servers.

#include <benchmark/benchmark.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop::bench_support {

// Skips the benchmark when its servers did not come up (`error` says why).
inline bool servers_ready(benchmark::State& state, const std::string& error) {
  if (error.empty()) return true;
  state.SkipWithError(error.c_str());
  return false;
}

// The sample at fraction `p` (0.5: the median) of the sorted samples, nearest rank.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

// Runs `work` on an io_context of its own and waits for its value.
template <class T>
T run(std::function<asio::awaitable<T>()> work) {
  asio::io_context io;
  T result{};
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await work(); }, asio::detached);
  io.run();
  return result;
}

// Runs mbsync's "pull" channel of `work`/mbsyncrc, its output in
// `work`/mbsync.log, which is printed when it fails.
inline bool run_mbsync_pull(const std::filesystem::path& work) {
  const std::string command =
      "mbsync -q -c " + (work / "mbsyncrc").string() + " pull >" + (work / "mbsync.log").string() + " 2>&1";
  if (std::system(command.c_str()) == 0) return true;
  std::ifstream log(work / "mbsync.log");
  std::fprintf(stderr, "mbsync failed:\n%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
  return false;
}

}  // namespace larkspine::mail::desktop::bench_support
