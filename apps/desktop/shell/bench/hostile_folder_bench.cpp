// A folder of hostile messages through the engine against the real servers
// (Dovecot on loopback over implicit TLS, the real keyring, the SQLCipher
// file), every command through the registry, beside a folder of ordinary
// messages of the same size. Run the binary under
// tests/support/run-with-keyring.sh.
//
// "Parameters" holds two messages whose Content-Type carries about 950 KB of
// RFC 2231 parameters (p<i>*=utf-8''x); "Plain" two of the same size whose
// parameters have no stars. BM_HostileFolder/<command> runs, in each
// iteration, the command on the hostile folder, then on the ordinary one:
//  0: messages_list (the folder's listing from the server, limit 50),
//  1: mailbox_sync of a new account (both messages fetched and stored),
//  2: message_get of the first message.
// Each prints the medians, their ratio and the peak resident set above the
// one at the command's start (VmHWM after clear_refs) of both, after one
// untimed round of both.

#include <benchmark/benchmark.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <dovecot_fixture.hpp>

#include "bench_servers.hpp"
#include "bench_support.hpp"
#include "engine_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUser = "alice";
constexpr std::string_view kPassword = "correct horse";

// A message whose Content-Type holds about 950 KB of parameters, each written
// as `written` after its name, folded every hundred.
std::string parameter_message(int n, std::string_view written, std::string_view folder) {
  std::string message = "From: Sender <s@example.org>\r\nTo: alice@example.org\r\nSubject: Parameters " +
                        std::to_string(n) + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <p" +
                        std::to_string(n) + "." + std::string(folder) +
                        "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8";
  const std::size_t start = message.size();
  for (int i = 0; message.size() - start < 950 * 1000; ++i) {
    message += i % 100 == 0 ? ";\r\n p" : "; p";
    message += std::to_string(i);
    message += written;
  }
  return message + "\r\n\r\nThe text of the message.\r\n";
}

struct Servers : bench_support::OpenPgpFirst, bench_support::LocalServers {
  std::string reader;
  std::size_t message_bytes = 0;

  Servers() : LocalServers({{std::string(kUser), std::string(kPassword)}}) {
    if (!error.empty()) return;
    (void)dovecot->create_mailbox("alice", "Parameters");
    (void)dovecot->create_mailbox("alice", "Plain");
    for (int n = 1; n <= 2; ++n) {
      const std::string hostile = parameter_message(n, "*=utf-8''x", "Parameters");
      message_bytes = hostile.size();
      dovecot->deliver("alice", "Parameters", hostile);
      dovecot->deliver("alice", "Plain", parameter_message(n, "=xxxxxxxxxx", "Plain"));
    }
    auto added = add_account();
    if (!added) return;
    reader = *added;
  }

  std::optional<std::string> add_account() { return LocalServers::add_account(kUser, kPassword); }
};

Servers& servers() {
  static Servers instance;
  return instance;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
  }
  return 0;
}

// A command through the registry, waited for as long as it takes.
testing::Answer command(std::string_view name, json::Json args) {
  auto responder = testing::dispatch(servers().engine, name, std::move(args));
  auto answer = responder->wait(std::chrono::minutes(10));
  if (!answer) return testing::Answer{testing::Answer::None, "no answer"};
  return std::move(*answer);
}

struct Figures {
  std::vector<double> seconds;
  double peak_growth_mib = 0;
};

// The command on `mailbox`, timed, with its peak memory; false when it failed.
bool measured(benchmark::State& bench, int which, const std::string& account, std::string_view mailbox,
              Figures& figures) {
  const json::Json args = {{"accountId", account}, {"mailbox", std::string(mailbox)}};
  reset_peak_memory();
  const double base = status_mib("VmRSS:");
  const auto start = Clock::now();
  testing::Answer answer;
  std::size_t rows = 2;
  if (which == 0) {
    json::Json list = args;
    list["limit"] = 50;
    answer = command("messages_list", list);
    if (answer.kind == testing::Answer::Ok) rows = answer.value().size();
  } else if (which == 1) {
    json::Json sync = args;
    sync["limit"] = 50;
    answer = command("mailbox_sync", sync);
  } else {
    json::Json get = args;
    get["uid"] = 1;
    answer = command("message_get", get);
  }
  figures.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  figures.peak_growth_mib = std::max(figures.peak_growth_mib, status_mib("VmHWM:") - base);
  if (answer.kind != testing::Answer::Ok || rows != 2) {
    bench.SkipWithError((std::string(mailbox) + ": " + answer.text.substr(0, 200)).c_str());
    return false;
  }
  return true;
}

void BM_HostileFolder(benchmark::State& bench) {
  if (!bench_support::servers_ready(bench, servers().error)) return;
  Servers& s = servers();
  const auto which = static_cast<int>(bench.range(0));
  static const char* const kNames[] = {"messages_list", "mailbox_sync", "message_get"};
  // One untimed round of both first, so that neither figure holds the
  // allocators' first growth in this process.
  Figures warm_up;
  if (!measured(bench, which, s.reader, "Parameters", warm_up) || !measured(bench, which, s.reader, "Plain", warm_up))
    return;
  Figures hostile, ordinary;
  for (auto _ : bench) {
    std::string account = s.reader;
    if (which == 1) {
      bench.PauseTiming();
      const auto added = s.add_account();
      bench.ResumeTiming();
      if (!added) {
        bench.SkipWithError(s.error.c_str());
        return;
      }
      account = *added;
    }
    if (!measured(bench, which, account, "Parameters", hostile)) return;
    if (!measured(bench, which, account, "Plain", ordinary)) return;
  }
  const double product = bench_support::percentile(hostile.seconds, 0.5);
  const double reference = bench_support::percentile(ordinary.seconds, 0.5);
  bench.counters["hostile_p50_s"] = product;
  bench.counters["ordinary_p50_s"] = reference;
  bench.counters["ratio_p50"] = product / reference;
  bench.counters["hostile_peak_growth_mib"] = hostile.peak_growth_mib;
  bench.counters["ordinary_peak_growth_mib"] = ordinary.peak_growth_mib;
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::fprintf(
      stderr,
      "%s on a folder of two %.0f KB messages of RFC 2231 parameters: %.2f s, peak +%.0f MiB; without stars %.2f s, "
      "peak +%.0f MiB; ratio %.2f; load %s\n",
      kNames[which], static_cast<double>(s.message_bytes) / 1e3, product, hostile.peak_growth_mib, reference,
      ordinary.peak_growth_mib, product / reference, line.c_str());
}
BENCHMARK(BM_HostileFolder)->DenseRange(0, 2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace larkspine::mail::desktop
