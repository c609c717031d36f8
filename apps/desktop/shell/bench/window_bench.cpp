// The real window under Xvfb, driven by WebKitWebDriver, against Dovecot
// holding 10,000 messages in INBOX: launch (driver, window, start-up, account
// listing, folders, message list) to the first 50 rows painted, and the frames
// slower than 16 ms while scrolling those rows. Run the binary under
// tests/support/run-with-keyring.sh.

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "e2e_support.hpp"

namespace larkspine::mail::desktop {
namespace {

constexpr int kMessages = 10'000;

// The servers and a data directory whose one account was added through the form.
struct Mailbox {
  policy::testing::TestPki pki;
  testing::TempDir dir;
  std::unique_ptr<imap::testing::DovecotFixture> dovecot;
  std::unique_ptr<smtp::testing::AiosmtpdPeer> smtp;
  std::string error;

  Mailbox() {
    if (!testing::test_keyring_available()) {
      error = "needs run-with-keyring.sh";
      return;
    }
    dovecot = std::make_unique<imap::testing::DovecotFixture>(
        std::vector<imap::testing::DovecotUser>{{"alice", "correct horse"}});
    if (!dovecot->running()) {
      error = dovecot->error();
      return;
    }
    for (int i = 0; i < kMessages; ++i) {
      const std::string day = std::to_string(1 + i % 28);
      const std::string message = "From: Sender " + std::to_string(i) +
                                  " <s@example.org>\r\nTo: alice@example.org\r\nSubject: Message number " +
                                  std::to_string(i) + "\r\nDate: " + day +
                                  " Feb 2025 10:00:00 +0000\r\nMessage-ID: <m" + std::to_string(i) +
                                  "@example.org>\r\n\r\nBody " + std::to_string(i) + "\r\n";
      if (!dovecot->deliver("alice", "INBOX", message, i % 3 == 0 ? "" : "S")) {
        error = "delivery failed";
        return;
      }
    }
    smtp = std::make_unique<smtp::testing::AiosmtpdPeer>("plain", pki.issue({}));
    testing::DriverSession window(dir.path() / "data");
    if (!testing::add_account_through_form(
            window, {"Alice", "alice@example.org", "alice", "correct horse", dovecot->plain_port(), smtp->port()})) {
      error = "adding the account failed";
    }
  }
};

Mailbox& mailbox() {
  static Mailbox instance;
  return instance;
}

// Resolves once 50 rows are in the page and two frames have been drawn since.
constexpr const char* kFirstRowsPainted =
    "const done = arguments[arguments.length - 1];"
    "(function poll() {"
    " if (document.querySelectorAll('li[data-uid]').length >= 50)"
    "  return requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"
    " setTimeout(poll, 5); })();";

// Resolves once the main layout (its header) is in the page.
constexpr const char* kLayoutShown =
    "const done = arguments[arguments.length - 1];"
    "(function poll() { if (document.querySelector('header')) return done(true); setTimeout(poll, 5); })();";

// Scrolls the list to its end, 120 px a frame; answers [frames, frames over 16 ms].
constexpr const char* kScrollFrames =
    "const done = arguments[arguments.length - 1];"
    "const list = document.querySelector('ul[aria-label=\"Message list\"]');"
    "let last = performance.now(), frames = 0, slow = 0;"
    "(function step(now) {"
    " if (frames > 0) { if (now - last > 16.7) slow += 1; }"
    " last = now; frames += 1; list.scrollTop += 120;"
    " if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) return done([frames, slow]);"
    " requestAnimationFrame(step); })(performance.now());";

void BM_LaunchToFirst50RowsPainted(benchmark::State& bench) {
  if (!mailbox().error.empty()) {
    bench.SkipWithError(mailbox().error.c_str());
    return;
  }
  double frames = 0;
  double slow = 0;
  double to_session = 0;
  double to_layout = 0;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    testing::DriverSession window(mailbox().dir.path() / "data");
    const auto session = std::chrono::steady_clock::now();
    window.execute_async(kLayoutShown);
    const auto layout = std::chrono::steady_clock::now();
    if (window.execute_async(kFirstRowsPainted) != true) {
      bench.SkipWithError("the rows did not show");
      return;
    }
    const auto painted = std::chrono::steady_clock::now();
    bench.SetIterationTime(std::chrono::duration<double>(painted - start).count());
    to_session += std::chrono::duration<double, std::milli>(session - start).count();
    to_layout += std::chrono::duration<double, std::milli>(layout - start).count();
    const auto scrolled = window.execute_async(kScrollFrames);
    if (scrolled.is_array()) {
      frames += scrolled[0].get<double>();
      slow += scrolled[1].get<double>();
    }
  }
  // Milliseconds from the start to the WebDriver session (the window is up)
  // and to the main layout (start-up and the account listing done).
  bench.counters["session_ms"] = benchmark::Counter(to_session, benchmark::Counter::kAvgIterations);
  bench.counters["layout_ms"] = benchmark::Counter(to_layout, benchmark::Counter::kAvgIterations);
  bench.counters["scroll_frames"] = benchmark::Counter(frames, benchmark::Counter::kAvgIterations);
  bench.counters["frames_over_16ms"] = benchmark::Counter(slow, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LaunchToFirst50RowsPainted)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace larkspine::mail::desktop
