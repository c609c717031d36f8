// Start-up, invoke round trip and main-thread stalls of the desktop shell.
//
// The start-up and round-trip cases drive the real harness and window: run the
// binary under tests/support/run-with-keyring.sh (it starts its own X server).
// The stall cases run the dispatcher in-process with an in-memory keychain.

#include "e2e_support.hpp"

#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/state.hpp>

#include <support/fake_keychain.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <benchmark/benchmark.h>

#include <chrono>

namespace larkspine::mail::desktop {
namespace {

using Clock = std::chrono::steady_clock;

class NullResponder final : public Responder {
 public:
  void resolve(std::string) override {}
  void reject_value(std::string) override {}
  void reject_text(std::string) override {}
};

void dispatch(AppHandle& app, std::string_view cmd, json::Json args = json::Json::object()) {
  (void)commands::dispatch_command(app, Invocation{std::string(cmd), std::move(args), std::make_shared<NullResponder>()});
}

struct InProcessApp {
  testing::TempDir dir;
  testing::FakeKeychain keychain;
  AppHandle app{build_app_context()};
  InProcessApp() { app.manage(*state::build_app_state(dir.path(), keychain.keychain)); }
};

void BM_MainThreadStall_ApplockArm(benchmark::State& state) {
  InProcessApp app;
  for (auto _ : state) {
    dispatch(app.app, "applock_arm", {{"pin", "135790"}});
    state.PauseTiming();
    dispatch(app.app, "applock_disarm");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MainThreadStall_ApplockArm)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MainThreadStall_ApplockUnlock(benchmark::State& state) {
  InProcessApp app;
  dispatch(app.app, "applock_arm", {{"pin", "135790"}});
  for (auto _ : state) {
    state.PauseTiming();
    dispatch(app.app, "applock_lock");
    state.ResumeTiming();
    dispatch(app.app, "applock_unlock", {{"factor", "pin"}, {"secret", "135790"}});
  }
}
BENCHMARK(BM_MainThreadStall_ApplockUnlock)->Unit(benchmark::kMillisecond)->Iterations(5);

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
