// The background pass against the real servers (Dovecot and aiosmtpd on
// loopback over implicit TLS, the real keyring, the SQLCipher file), and the
// CPU the idle engine uses with the background task running. Run the binary
// under tests/support/run-with-keyring.sh.
//
// A pass over three accounts is timed with nothing new and with 500 new
// messages in one INBOX; the steps of one account are timed apart (counters
// in ms) to give each step's share. The idle cases run the loop with its real
// 15 s tick for LARKSPINE_BENCH_IDLE_SECS (default 60) and read the process's
// CPU time from /proc/self/stat.

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <asio/co_spawn.hpp>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "background_sync/background_sync.hpp"
#include "bench_servers.hpp"
#include "bench_support.hpp"
#include "engine_support.hpp"
#include "imap_ops/listing.hpp"
#include "imap_ops/sync.hpp"
#include "usecases/sync.hpp"
#include "outbox/drain.hpp"

namespace larkspine::mail::desktop {
namespace {

using Steady = std::chrono::steady_clock;

const std::vector<std::string> kUsers = {"alice", "bob", "carol"};
constexpr std::string_view kPassword = "correct horse";

std::string message(int n) {
  return "From: Ann <ann@example.org>\r\nTo: alice@example.org\r\nSubject: bench " + std::to_string(n) +
         "\r\nMessage-ID: <bench-" + std::to_string(n) +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n";
}

template <class Make>
void run_to_end(Engine& engine, Make make) {
  std::promise<void> done;
  asio::co_spawn(engine.runtime().executor(), make(), [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

std::vector<imap::testing::DovecotUser> bench_users() {
  std::vector<imap::testing::DovecotUser> users;
  for (const auto& user : kUsers) users.push_back({user, std::string(kPassword)});
  return users;
}

struct Servers : bench_support::LocalServers {
  std::vector<std::string> accounts;
  int delivered = 0;

  Servers() : LocalServers(bench_users()) {
    if (!error.empty()) return;
    for (const auto& user : kUsers) {
      const auto added = testing::call(engine, "account_add",
                                       testing::local_account_args(user, dovecot->tls_port(), smtp->port(), kPassword));
      if (added.kind != testing::Answer::Ok) {
        error = added.text;
        return;
      }
      accounts.push_back(added.value()["id"].get<std::string>());
      (void)testing::call(engine, "mailboxes_list", {{"accountId", accounts.back()}});
      for (int i = 0; i < 20; ++i) (void)dovecot->deliver(user, "INBOX", message(delivered++));
    }
    DesktopSettings settings;
    settings.background_sync_enabled = true;
    state->settings->replace(settings);
  }

  void deliver(int count) {
    for (int i = 0; i < count; ++i) (void)dovecot->deliver("alice", "INBOX", message(delivered++));
  }
};

Servers& servers() {
  static Servers instance;
  return instance;
}

bool ready(benchmark::State& bench) { return bench_support::servers_ready(bench, servers().error); }

// One full pass over the three accounts; `arrivals` new messages reach
// alice's INBOX before each (untimed).
void BM_PassThreeAccounts(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  background_sync::BackgroundSync sync(s.engine);
  run_to_end(s.engine, [&] { return sync.run_pass(background_sync::PassKind::Full); });
  for (auto _ : bench) {
    bench.PauseTiming();
    s.deliver(static_cast<int>(bench.range(0)));
    bench.ResumeTiming();
    run_to_end(s.engine, [&] { return sync.run_pass(background_sync::PassKind::Full); });
  }
}
BENCHMARK(BM_PassThreeAccounts)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(5);

// The steps of one account's pass timed apart, as counters in ms.
void BM_PassSteps(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const Account account = *load_account(*s.state, s.accounts[0]);
  const ServerTrust trust = s.engine.server_trust();
  double password_ms = 0, sync_ms = 0, replay_ms = 0, drain_ms = 0, listing_ms = 0;
  const auto ms_since = [](Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  };
  for (auto _ : bench) {
    bench.PauseTiming();
    s.deliver(static_cast<int>(bench.range(0)));
    bench.ResumeTiming();
    auto start = Steady::now();
    auto password = read_account_secret(*s.state->keychain, account.id);
    password_ms += ms_since(start);
    start = Steady::now();
    run_to_end(s.engine, [&]() -> asio::awaitable<void> {
      (void)co_await desktop::sync_mailbox(*s.state, trust, account, *password, "INBOX", 50,
                                           s.engine.clock().unix_seconds());
    });
    sync_ms += ms_since(start);
    start = Steady::now();
    run_to_end(s.engine, [&]() -> asio::awaitable<void> {
      (void)co_await background_sync::replay_changes(s.engine, account, *password);
    });
    replay_ms += ms_since(start);
    start = Steady::now();
    run_to_end(s.engine, [&]() -> asio::awaitable<void> {
      (void)co_await outbox_store::drain_outbox(*s.state, trust, account, *password, &s.engine.clock());
    });
    drain_ms += ms_since(start);
    start = Steady::now();
    run_to_end(s.engine, [&]() -> asio::awaitable<void> {
      (void)co_await imap_ops::list_server_messages(imap_params_for_account(account, *password), trust.imap, "INBOX",
                                                    50);
    });
    listing_ms += ms_since(start);
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["password_ms"] = password_ms / n;
  bench.counters["sync_ms"] = sync_ms / n;
  bench.counters["replay_ms"] = replay_ms / n;
  bench.counters["drain_ms"] = drain_ms / n;
  bench.counters["listing_ms"] = listing_ms / n;
}
BENCHMARK(BM_PassSteps)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(5);

// utime + stime of this process, in seconds.
double process_cpu_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses; utime and stime are the 14th and 15th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The engine with the loop on its real tick, otherwise idle: CPU as a
// fraction of one core. Arg 0: default settings (sync off); arg 1: sync on at 30 s.
void BM_IdleCpu(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const char* configured = std::getenv("LARKSPINE_BENCH_IDLE_SECS");
  const int seconds = configured != nullptr ? std::atoi(configured) : 60;
  DesktopSettings settings;
  settings.background_sync_enabled = bench.range(0) == 1;
  settings.sync_interval_secs = settings.background_sync_enabled ? 30 : 300;
  s.state->settings->replace(settings);
  for (auto _ : bench) {
    Engine engine{testing::inline_ports()};
    engine.manage(s.state);
    engine.set_server_trust_for_testing(s.engine.server_trust());
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = Steady::now();
    background_sync::spawn_background_sync(engine);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Steady::now() - wall_before).count();
    bench.counters["cpu_fraction"] = (process_cpu_seconds() - cpu_before) / wall;
  }
}
BENCHMARK(BM_IdleCpu)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace larkspine::mail::desktop
