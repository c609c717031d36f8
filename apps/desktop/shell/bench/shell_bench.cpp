// Start-up, invoke round trip and main-thread stalls of the desktop shell.
//
// The start-up and round-trip cases drive the real harness and window: run the
// binary under tests/support/run-with-keyring.sh (it starts its own X server).
// The stall cases run the engine in-process with an in-memory keychain and a
// main loop of the benchmark's own, timing every piece of main-thread work.

#include "e2e_support.hpp"

#include <larkspine/crypto/key_envelope.hpp>
#include <larkspine/mail/desktop/commands/commands.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>

#include <support/fake_keychain.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace larkspine::mail::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// A main loop the benchmark thread runs itself, timing every piece of work.
class PumpedMainThread final : public MainThread {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    ready_.notify_one();
  }
  // Runs posted work until `done`; the longest piece, in milliseconds.
  double pump_until(const std::function<bool()>& done) {
    double longest = 0;
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
        if (queue_.empty()) continue;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      const auto start = Clock::now();
      work();
      longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return longest;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

class FlagResponder final : public Responder {
 public:
  void resolve(std::string) override { done = true; }
  void reject_value(std::string) override { done = true; }
  void reject_text(std::string) override { done = true; }
  std::atomic<bool> done = false;
};

struct InProcessApp {
  testing::TempDir dir;
  testing::FakeKeychain keychain;
  std::shared_ptr<PumpedMainThread> main = std::make_shared<PumpedMainThread>();
  Engine engine{EnginePorts{.main_thread = main}};
  InProcessApp() { engine.manage(*state::build_app_state(dir.path(), keychain.keychain)); }

  // The main thread's longest stall while the command runs to its answer:
  // the dispatch itself or any piece of main-loop work until the answer.
  double stall_ms(std::string_view cmd, json::Json args = json::Json::object()) {
    auto responder = std::make_shared<FlagResponder>();
    const auto start = Clock::now();
    (void)commands::dispatch_command(engine, Invocation{std::string(cmd), std::move(args), responder});
    const double dispatch = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return std::max(dispatch, main->pump_until([&] { return responder->done.load(); }));
  }
};

// Main-thread stall (the window's) and time to the answer of one command.
template <class Arrange>
void measure_stall(benchmark::State& state, InProcessApp& app, std::string_view cmd, const json::Json& args,
                   Arrange arrange) {
  double longest = 0, answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    arrange();
    state.ResumeTiming();
    const auto start = Clock::now();
    longest = std::max(longest, app.stall_ms(cmd, args));
    answered += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  state.counters["main_thread_stall_ms"] = longest;
  state.counters["answer_ms"] = answered / static_cast<double>(state.iterations());
}

void BM_MainThreadStall_ApplockArm(benchmark::State& state) {
  InProcessApp app;
  measure_stall(state, app, "applock_arm", {{"pin", "135790"}}, [&] { (void)app.stall_ms("applock_disarm"); });
}
BENCHMARK(BM_MainThreadStall_ApplockArm)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MainThreadStall_ApplockUnlock(benchmark::State& state) {
  InProcessApp app;
  (void)app.stall_ms("applock_arm", {{"pin", "135790"}});
  measure_stall(state, app, "applock_unlock", {{"factor", "pin"}, {"secret", "135790"}},
                [&] { (void)app.stall_ms("applock_lock"); });
}
BENCHMARK(BM_MainThreadStall_ApplockUnlock)->Unit(benchmark::kMillisecond)->Iterations(5);

// One Argon2id derivation at the app lock's parameters (128 MiB, 3 passes,
// 4 lanes): with one thread per lane as the app runs it, and with one thread.
void BM_Argon2id_AppLockParams(benchmark::State& state) {
  const auto params = ::larkspine::crypto::app_lock_kdf_params();
  const std::vector<std::uint8_t> salt(32, 0x5a);
  const std::string pin = "135790";
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    if (threads == params.parallelism) {
      auto kek = ::larkspine::crypto::derive_kek({reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()}, salt,
                                                 params);
      if (!kek) return state.SkipWithError("derivation failed");
      continue;
    }
    std::array<std::uint8_t, 32> out{};
    std::string password = pin;
    std::vector<std::uint8_t> salt_copy = salt;
    argon2_context context{};
    context.out = out.data();
    context.outlen = static_cast<std::uint32_t>(out.size());
    context.pwd = reinterpret_cast<std::uint8_t*>(password.data());
    context.pwdlen = static_cast<std::uint32_t>(password.size());
    context.salt = salt_copy.data();
    context.saltlen = static_cast<std::uint32_t>(salt_copy.size());
    context.t_cost = params.t_cost;
    context.m_cost = params.m_cost_kib;
    context.lanes = params.parallelism;
    context.threads = threads;
    context.version = ARGON2_VERSION_13;
    if (argon2_ctx(&context, Argon2_id) != ARGON2_OK) return state.SkipWithError("derivation failed");
  }
  state.counters["threads"] = threads;
}
BENCHMARK(BM_Argon2id_AppLockParams)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ColdStart(benchmark::State& state) {
  if (!testing::test_keyring_available()) return state.SkipWithError("run under run-with-keyring.sh");
  double to_setup = 0, to_accounts = 0;
  for (auto _ : state) {
    testing::TempDir dir;
    const auto start = Clock::now();
    testing::StdioHarness harness(dir.path() / "data", {{"LARKSPINE_LOG", "larkspine_mail_desktop::state=info"}});
    while (auto line = harness.child().read_line(std::chrono::seconds(30))) {
      if (line->find("setup.ready") != std::string::npos) break;
    }
    const auto setup_done = Clock::now();
    harness.call("accounts_list");
    const auto listed = Clock::now();
    to_setup += std::chrono::duration<double, std::milli>(setup_done - start).count();
    to_accounts += std::chrono::duration<double, std::milli>(listed - start).count();
    state.SetIterationTime(std::chrono::duration<double>(listed - start).count());
    harness.finish();
  }
  state.counters["setup_end_ms"] = to_setup / static_cast<double>(state.iterations());
  state.counters["first_accounts_list_ms"] = to_accounts / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ColdStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InvokeRoundTrip_SettingsGet(benchmark::State& state) {
  if (!testing::test_keyring_available()) return state.SkipWithError("run under run-with-keyring.sh");
  testing::TempDir dir;
  testing::DriverSession window(dir.path() / "data");
  for (auto _ : state) {
    // Timed in the page: each call goes page -> dispatcher -> page.
    const auto result = window.execute_async(
        "const done = arguments[arguments.length - 1]; const times = [];"
        "(async () => { for (let i = 0; i < 500; i++) { const t = performance.now();"
        " await window.__larkspine_ipc__.invoke('settings_get', {}); times.push(performance.now() - t); }"
        " times.sort((a, b) => a - b); done([times[249], times[494]]); })();");
    state.counters["p50_ms"] = result[0].get<double>();
    state.counters["p99_ms"] = result[1].get<double>();
  }
}
BENCHMARK(BM_InvokeRoundTrip_SettingsGet)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace larkspine::mail::desktop
