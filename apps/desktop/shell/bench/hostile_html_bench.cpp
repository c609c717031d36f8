// Hostile HTML letters through the engine against the real servers (Dovecot on
// loopback over implicit TLS, the real keyring, the SQLCipher file), every
// command through the registry. Run the binary under
// tests/support/run-with-keyring.sh.
//
// Each hostile letter lies in a folder of its own, beside a folder holding an
// ordinary HTML newsletter of the same size:
//  - BM_HostileHtmlMailboxSync: mailbox_sync of a new account over the folder,
//    against the same over the ordinary letter's folder;
//  - BM_HostileHtmlMessageGet: message_get of the letter, against message_get
//    of the ordinary one.
// Each prints both medians, their ratio and the peak resident set above the one
// at the command's start (VmHWM after clear_refs) of each.

#include <larkspine/mail/desktop/model/accounts.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>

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

#include "bench_servers.hpp"
#include "bench_support.hpp"
#include "engine_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUser = "alice";
constexpr std::string_view kPassword = "correct horse";

std::string letter(std::string_view subject, std::string_view html) {
  return "From: Alice <alice@example.org>\r\nTo: alice@example.org\r\nSubject: " + std::string(subject) +
         "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + std::string(subject) +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" +
         std::string(html);
}

// One tag of `count` distinct attributes, a few to a line.
std::string many_attributes(std::size_t count) {
  std::string html = "<p><b";
  for (std::size_t i = 0; i < count; ++i) html += (i % 8 == 7 ? "\r\n a" : " a") + std::to_string(i) + "=1";
  return html + ">text</b></p>\r\n";
}

// A link left open before a block, again and again, to about `bytes`; one to a line.
std::string anchors_before_blocks(std::size_t bytes) {
  std::string html;
  while (html.size() < bytes) html += "<a\r\nhref=x>1<div>2";
  return html;
}

// Paragraphs with links and bold words, to about `bytes`.
std::string ordinary(std::size_t bytes) {
  std::string html = "<html><body><table width=\"600\"><tr><td>";
  for (int i = 0; html.size() < bytes; ++i) {
    html += "<p>Paragraph " + std::to_string(i) +
            " of the newsletter, <b>with</b> a <a href=\"https://news.example.com/" + std::to_string(i) +
            "\">link</a> and the week's news.</p>\r\n";
  }
  return html + "</td></tr></table></body></html>";
}

struct Shape {
  const char* name;
  std::string html;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"one tag of 50,000 attributes", many_attributes(50'000)},
      {"one tag of 200,000 attributes", many_attributes(200'000)},
      {"a link left open before a block, 931 KB", anchors_before_blocks(931'000)},
      {"a link left open before a block, 5 MB", anchors_before_blocks(5'000'000)},
  };
  return all;
}

std::string hostile_folder(std::size_t shape) { return "Hostile" + std::to_string(shape); }
std::string ordinary_folder(std::size_t shape) { return "Ordinary" + std::to_string(shape); }

struct Servers : bench_support::OpenPgpFirst, bench_support::LocalServers {
  std::string reader;

  Servers() : LocalServers({{std::string(kUser), std::string(kPassword)}}) {
    if (!error.empty()) return;
    for (std::size_t i = 0; i < shapes().size(); ++i) {
      const std::string& html = shapes()[i].html;
      (void)dovecot->create_mailbox("alice", hostile_folder(i));
      dovecot->deliver("alice", hostile_folder(i), letter("hostile" + std::to_string(i), html));
      (void)dovecot->create_mailbox("alice", ordinary_folder(i));
      dovecot->deliver("alice", ordinary_folder(i), letter("ordinary" + std::to_string(i), ordinary(html.size())));
    }
    if (auto added = add_account()) reader = *added;
  }

  std::optional<std::string> add_account() { return LocalServers::add_account(kUser, kPassword); }
};

Servers& servers() {
  static Servers instance;
  return instance;
}

testing::Answer command(std::string_view name, json::Json args) {
  auto responder = testing::dispatch(servers().engine, name, std::move(args));
  auto answer = responder->wait(std::chrono::minutes(20));
  if (!answer) return testing::Answer{testing::Answer::None, "no answer"};
  return std::move(*answer);
}

double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
  }
  return 0;
}

struct Measured {
  std::vector<double> seconds;
  double peak_growth_mib = 0;
};

// Runs `work` timed, with the peak resident set it adds; false when it failed.
template <class Work>
bool measure(Measured& into, Work work) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const double base = status_mib("VmRSS:");
  const auto start = Clock::now();
  if (!work()) return false;
  into.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  into.peak_growth_mib = std::max(into.peak_growth_mib, status_mib("VmHWM:") - base);
  return true;
}

void report(benchmark::State& bench, std::string_view what, const Measured& hostile, const Measured& plain) {
  const double h = bench_support::percentile(hostile.seconds, 0.5);
  const double o = bench_support::percentile(plain.seconds, 0.5);
  bench.counters["hostile_p50_s"] = h;
  bench.counters["ordinary_p50_s"] = o;
  bench.counters["ratio_p50"] = h / o;
  bench.counters["hostile_peak_mib"] = hostile.peak_growth_mib;
  bench.counters["ordinary_peak_mib"] = plain.peak_growth_mib;
  std::fprintf(stderr, "%s, %s: %.3f s (+%.0f MiB) against %.3f s (+%.0f MiB) ordinary, ratio %.2f\n",
               std::string(what).c_str(), shapes()[static_cast<std::size_t>(bench.range(0))].name, h,
               hostile.peak_growth_mib, o, plain.peak_growth_mib, h / o);
}

bool ok(benchmark::State& bench, const testing::Answer& answer) {
  if (answer.kind == testing::Answer::Ok) return true;
  bench.SkipWithError(answer.text.substr(0, 200).c_str());
  return false;
}

// A new account each time, so the sync takes the folder's message.
void BM_HostileHtmlMailboxSync(benchmark::State& bench) {
  if (!bench_support::servers_ready(bench, servers().error)) return;
  Servers& s = servers();
  const auto shape = static_cast<std::size_t>(bench.range(0));
  Measured hostile, plain;
  for (auto _ : bench) {
    for (const std::string& folder : {hostile_folder(shape), ordinary_folder(shape)}) {
      bench.PauseTiming();
      const auto account = s.add_account();
      bench.ResumeTiming();
      if (!account) {
        bench.SkipWithError(s.error.c_str());
        return;
      }
      Measured& into = folder == hostile_folder(shape) ? hostile : plain;
      if (!measure(into, [&] {
            return ok(bench, command("mailbox_sync", {{"accountId", *account}, {"mailbox", folder}, {"limit", 50}}));
          })) {
        return;
      }
    }
  }
  report(bench, "mailbox_sync", hostile, plain);
}
BENCHMARK(BM_HostileHtmlMailboxSync)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostileHtmlMessageGet(benchmark::State& bench) {
  if (!bench_support::servers_ready(bench, servers().error)) return;
  Servers& s = servers();
  const auto shape = static_cast<std::size_t>(bench.range(0));
  Measured hostile, plain;
  for (auto _ : bench) {
    for (const std::string& folder : {hostile_folder(shape), ordinary_folder(shape)}) {
      Measured& into = folder == hostile_folder(shape) ? hostile : plain;
      if (!measure(into, [&] {
            return ok(bench, command("message_get", {{"accountId", s.reader}, {"mailbox", folder}, {"uid", 1}}));
          })) {
        return;
      }
    }
  }
  report(bench, "message_get", hostile, plain);
}
BENCHMARK(BM_HostileHtmlMessageGet)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace larkspine::mail::desktop
