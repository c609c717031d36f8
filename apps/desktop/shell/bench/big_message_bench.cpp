// One big message against the real servers (Dovecot on loopback over implicit
// TLS, the real keyring, the SQLCipher file), every command through the
// registry. Run the binary under tests/support/run-with-keyring.sh.
//
// The message is about 60 MB: a line of text and a 44 MB file in Base64.
// Each iteration runs the command, then its reference in the same run, so
// both see the same load:
//  - BM_BigAttachment: attachment_get (0) or attachment_save (1) of the file,
//    against a raw fetch of the whole message in a fresh session plus one
//    Base64 decode of the part;
//  - BM_BigAttachmentThroughTheBridge: attachment_get of the file sent to the
//    harness as a JSON line and answered on its standard output (the shell's
//    reply, as the window's bridge gets it), against the same reference; the
//    peak is the harness process's own;
//  - BM_BigAttachmentThroughTheWindow: the same from the page of the real
//    window, through its bridge; the peak is the application process's own;
//  - BM_BigMessageGet: message_get against the raw fetch alone;
//  - BM_BigMailboxSync: mailbox_sync of a new account over a folder holding
//    three such messages, against raw fetches of the three;
//  - BM_HtmlMessageGetCpu: message_get of a clear 1 MB HTML newsletter, the
//    process's CPU time for the whole command (the servers are other
//    processes), against one gumbo parse and free of the same HTML; also
//    how many allocations of at least the HTML's size the command makes (each
//    whole copy of the message, its body or its answer takes at least one).
// Each prints the product's median, the reference's, their ratio and the
// peak resident set above the one at the command's start (VmHWM after
// clear_refs), also as a multiple of the message's size.

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/store/mailboxes.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <time.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_servers.hpp"
#include "bench_support.hpp"
#include "e2e_support.hpp"
#include "engine_support.hpp"

namespace {
// Allocations of at least `g_big_bytes` (none counted while it is 0).
std::atomic<std::size_t> g_big_bytes{0};
std::atomic<std::uint64_t> g_big_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  const std::size_t big = g_big_bytes.load(std::memory_order_relaxed);
  if (big != 0 && size >= big) g_big_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace larkspine::mail::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUser = "alice";
constexpr std::string_view kPassword = "correct horse";
constexpr std::size_t kFileBytes = 43'999'998;  // a multiple of 3: no padding
constexpr std::string_view kPartStart = "Content-Transfer-Encoding: base64\r\n\r\n";
constexpr std::string_view kPartEnd = "\r\n--B--\r\n";

// A message whose one attachment is `bytes` long, Base64 in 76-character lines.
std::string big_message(std::size_t bytes) {
  std::string message =
      "From: a@example.org\r\nTo: alice@example.org\r\nSubject: file\r\nMessage-ID: <big@example.org>\r\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n--B\r\nContent-Type: application/octet-stream; "
      "name=\"data.bin\"\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n";
  message += kPartStart;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t encoded = (bytes + 2) / 3 * 4;
  message.reserve(message.size() + encoded + encoded / 76 * 2 + 64);
  for (std::size_t i = 0; i < encoded; ++i) {
    message += kAlphabet[(i * 7 + i / 13) % 64];
    if (i % 76 == 75) message += "\r\n";
  }
  message += kPartEnd;
  return message;
}

// Newsletter-like HTML of about `target` bytes (the shape of the open
// benchmark of the PGP/MIME library): nested tables, fonts, links, images.
std::string newsletter_html(std::size_t target) {
  std::mt19937 rng(11);
  static constexpr const char* kWords[] = {"offer", "week",  "garden", "news",  "update", "price",
                                           "store", "local", "event",  "today", "member", "read"};
  auto words = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out.push_back(' ');
      out += kWords[rng() % std::size(kWords)];
    }
    return out;
  };
  std::string html = "<html><head><style>td{font:12px Arial}</style></head><body><center>";
  html += "<table width=\"600\" cellpadding=\"0\">";
  for (int row = 0; html.size() < target; ++row) {
    html += "<tr><td align=\"left\"><font color=\"#333\" face=\"Arial\"><p>" + words(30) +
            " <a href=\"https://news.example.com/item/" + std::to_string(row) + "\">" + words(3) + "</a></p>";
    if (row % 8 == 0) html += "<p>" + words(10) + "<div>" + words(12) + "</div>";
    html += "<img src=\"https://img.example.com/" + std::to_string(row) + ".png\" width=\"600\" alt=\"" + words(2) +
            "\"></font></td></tr>\r\n";
  }
  return html + "</table></center></body></html>";
}

const std::string& newsletter() {
  static const std::string html = newsletter_html(1'000'000);
  return html;
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Of this process, or of the process `pid`.
void reset_peak_memory(const std::string& pid = "self") { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }
double status_mib(std::string_view field, const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
  }
  return 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "Big" holds the message, "Three" three copies of it.
struct Servers : bench_support::OpenPgpFirst, bench_support::LocalServers {
  std::string reader;
  std::size_t message_bytes = 0;
  std::uint32_t uid_validity = 0;

  Servers() : LocalServers({{std::string(kUser), std::string(kPassword)}}) {
    if (!error.empty()) return;
    const std::string message = big_message(kFileBytes);
    message_bytes = message.size();
    (void)dovecot->create_mailbox("alice", "Big");
    dovecot->deliver("alice", "Big", message);
    (void)dovecot->create_mailbox("alice", "Three");
    for (int i = 0; i < 3; ++i) dovecot->deliver("alice", "Three", message);
    (void)dovecot->create_mailbox("alice", "Html");
    dovecot->deliver("alice", "Html",
                     "From: Alice <alice@example.org>\r\nTo: alice@example.org\r\nSubject: Newsletter\r\n"
                     "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <news@example.org>\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                         newsletter());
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

// Rounds per benchmark: LARKSPINE_BIG_ROUNDS, else `fallback`.
int rounds(int fallback) {
  const char* text = std::getenv("LARKSPINE_BIG_ROUNDS");
  const int asked = text != nullptr ? std::atoi(text) : 0;
  return asked > 0 ? asked : fallback;
}

bool ready(benchmark::State& bench) { return bench_support::servers_ready(bench, servers().error); }

// A command through the registry, waited for as long as it takes.
testing::Answer command(std::string_view name, json::Json args) {
  auto responder = testing::dispatch(servers().engine, name, std::move(args));
  auto answer = responder->wait(std::chrono::minutes(20));
  if (!answer) return testing::Answer{testing::Answer::None, "no answer"};
  return std::move(*answer);
}

// The messages of `mailbox` fetched raw in a fresh session (login, select,
// the pipelined body fetch, logout); none on failure.
std::optional<std::vector<std::string>> raw_fetch(std::string_view mailbox, std::vector<std::uint32_t> uids) {
  Servers& s = servers();
  const Account view = *load_account(*s.state, s.reader);
  auto fetched =
      bench_support::run<Result<std::vector<imap::FetchedBody>>>([&]() -> asio::awaitable<Result<std::vector<imap::FetchedBody>>> {
        auto session =
            co_await imap::open_imap_session(imap_params_for_account(view, SecretText(kPassword)), s.trust.imap);
        if (!session) co_return std::unexpected(std::move(session.error()));
        if (auto selected = co_await imap::select_mailbox(*session, std::string(mailbox)); !selected) {
          co_return std::unexpected(std::move(selected.error()));
        }
        auto bodies = co_await imap::fetch_bodies(*session, uids);
        (void)co_await imap::logout(*session);
        co_return bodies;
      });
  if (!fetched) return std::nullopt;
  std::vector<std::string> out;
  for (auto& body : *fetched) {
    if (!body.body) return std::nullopt;
    out.push_back(std::move(*body.body));
  }
  return out;
}

// One Base64 decode of the file's part; its size, or 0 on failure.
std::size_t decode_part(const std::string& message) {
  const std::size_t start = message.find(kPartStart);
  const std::size_t end = message.rfind(kPartEnd);
  if (start == std::string::npos || end == std::string::npos) return 0;
  const std::size_t from = start + kPartStart.size();
  std::string bytes(kFileBytes + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), message.data() + from, end - from,
                        "\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return 0;
  }
  bytes.resize(length);
  benchmark::DoNotOptimize(bytes.data());
  return length;
}

struct Figures {
  std::vector<double> product_s;
  std::vector<double> reference_s;
  double peak_growth_mib = 0;
};

void report(benchmark::State& bench, std::string_view name, const Figures& figures, double message_bytes) {
  const double product = bench_support::percentile(figures.product_s, 0.5);
  const double reference = bench_support::percentile(figures.reference_s, 0.5);
  bench.counters["product_p50_s"] = product;
  bench.counters["product_max_s"] = bench_support::percentile(figures.product_s, 1.0);
  bench.counters["reference_p50_s"] = reference;
  bench.counters["ratio_p50"] = product / reference;
  bench.counters["peak_rss_growth_mib"] = figures.peak_growth_mib;
  bench.counters["peak_vs_message"] = figures.peak_growth_mib * 1024.0 * 1024.0 / message_bytes;
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::fprintf(stderr, "%s: product %.2f s, reference %.2f s, ratio %.2f, peak +%.0f MiB; load %s\n",
               std::string(name).c_str(), product, reference, product / reference, figures.peak_growth_mib, line.c_str());
}

// The reference of an attachment fetch, timed: the raw fetch and one decode of
// the file's part. False (the benchmark skipped) when it failed.
bool timed_attachment_reference(benchmark::State& bench, Figures& figures) {
  const auto start = Clock::now();
  auto raw = raw_fetch("Big", {1});
  if (!raw || decode_part(raw->front()) != kFileBytes) {
    bench.SkipWithError("the reference failed");
    return false;
  }
  figures.reference_s.push_back(seconds_since(start));
  return true;
}

// Runs `product` (timed, with its peak memory) then `reference` (timed).
template <class Product, class Reference>
bool alternate(benchmark::State& bench, Figures& figures, Product product, Reference reference) {
  reset_peak_memory();
  const double base = status_mib("VmRSS:");
  auto start = Clock::now();
  if (!product()) return false;
  figures.product_s.push_back(seconds_since(start));
  figures.peak_growth_mib = std::max(figures.peak_growth_mib, status_mib("VmHWM:") - base);
  start = Clock::now();
  if (!reference()) {
    bench.SkipWithError("the reference failed");
    return false;
  }
  figures.reference_s.push_back(seconds_since(start));
  return true;
}

json::Json attachment_args() {
  Servers& s = servers();
  if (s.uid_validity == 0) {
    const auto opened = command("message_get", {{"accountId", s.reader}, {"mailbox", "Big"}, {"uid", 1}});
    if (opened.kind == testing::Answer::Ok) s.uid_validity = opened.value()["uid_validity"].get<std::uint32_t>();
  }
  return {{"accountId", s.reader},
          {"mailbox", "Big"},
          {"expectedUidValidity", s.uid_validity},
          {"uid", 1},
          {"index", 0}};
}

// Arg 0: attachment_get; 1: attachment_save.
void BM_BigAttachment(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const bool save = bench.range(0) == 1;
  json::Json args = attachment_args();
  const auto target = s.dir.path() / "saved.bin";
  if (save) {
    args["destination"] = target.string();
    s.engine.local_files().grant_write(target.string());
  }
  Figures figures;
  for (auto _ : bench) {
    const bool ok = alternate(
        bench, figures,
        [&] {
          const auto got = command(save ? "attachment_save" : "attachment_get", args);
          if (got.kind != testing::Answer::Ok) {
            bench.SkipWithError(got.text.substr(0, 200).c_str());
            return false;
          }
          return true;
        },
        [&] {
          auto raw = raw_fetch("Big", {1});
          return raw && decode_part(raw->front()) == kFileBytes;
        });
    if (!ok) return;
  }
  report(bench, save ? "attachment_save" : "attachment_get", figures, static_cast<double>(s.message_bytes));
}
BENCHMARK(BM_BigAttachment)->Arg(0)->Arg(1)->Iterations(rounds(5))->Unit(benchmark::kMillisecond)->UseRealTime();

// The application's option that makes it trust the servers' test CAs, their
// files written under `home`.
std::string trust_option(Servers& s, const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  std::ofstream(home / "imap-ca.pem") << s.dovecot->ca_pem();
  std::ofstream(home / "smtp-ca.pem") << s.pki.ca().cert_pem;
  return "--server-trust-for-testing=" + (home / "imap-ca.pem").string() + "," + (home / "smtp-ca.pem").string();
}

// Adds alice's account through `call` (an invocation answered {"ok": ...} or
// {"error": ...}) and answers the arguments of attachment_get of the file, its
// uid_validity learnt by a message_get; `error` says why not.
template <class Call>
std::optional<json::Json> attachment_args_through(Servers& s, Call call, std::string& error) {
  const auto added =
      call("account_add", testing::local_account_args(kUser, s.dovecot->tls_port(), s.smtp->port(), kPassword));
  if (!added.contains("ok")) {
    error = "account_add: " + added.dump().substr(0, 200);
    return std::nullopt;
  }
  const std::string id = added["ok"]["id"].template get<std::string>();
  if (const auto listed = call("mailboxes_list", {{"accountId", id}}); !listed.contains("ok")) {
    error = "mailboxes_list: " + listed.dump().substr(0, 200);
    return std::nullopt;
  }
  const auto opened = call("message_get", {{"accountId", id}, {"mailbox", "Big"}, {"uid", 1}});
  if (!opened.contains("ok")) {
    error = "message_get: " + opened.dump().substr(0, 200);
    return std::nullopt;
  }
  return json::Json{{"accountId", id},
                    {"mailbox", "Big"},
                    {"expectedUidValidity", opened["ok"]["uid_validity"]},
                    {"uid", 1},
                    {"index", 0}};
}

// The harness on its own data directory with alice's account.
struct BridgeHarness {
  std::optional<testing::StdioHarness> harness;
  json::Json args;
  std::string error;

  explicit BridgeHarness(Servers& s) {
    const auto home = s.dir.path() / "bridge";
    harness.emplace(home / "data", testing::Env{}, std::vector<std::string>{trust_option(s, home)});
    auto found = attachment_args_through(
        s, [&](std::string_view cmd, const json::Json& args) { return harness->call(cmd, args); }, error);
    if (found) args = std::move(*found);
  }
};

void BM_BigAttachmentThroughTheBridge(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  BridgeHarness bridge(s);
  if (!bridge.error.empty()) {
    bench.SkipWithError(bridge.error.c_str());
    return;
  }
  testing::Child& child = bridge.harness->child();
  const std::string pid = std::to_string(child.pid());
  const std::string request = json::Json{{"cmd", "attachment_get"}, {"args", bridge.args}}.dump();
  Figures figures;
  for (auto _ : bench) {
    reset_peak_memory(pid);
    const double base = status_mib("VmRSS:", pid);
    const auto start = Clock::now();
    child.write_line(request);
    std::optional<std::string> line;
    // Log lines may come before the answer.
    while ((line = child.read_line(std::chrono::minutes(20))) && !line->starts_with("{\"ok\":") &&
           !line->starts_with("{\"error\":")) {
    }
    figures.product_s.push_back(seconds_since(start));
    figures.peak_growth_mib = std::max(figures.peak_growth_mib, status_mib("VmHWM:", pid) - base);
    if (!line || !line->starts_with(R"({"ok":{"filename":"data.bin")")) {
      bench.SkipWithError(line ? line->substr(0, 200).c_str() : "no answer");
      return;
    }
    if (!timed_attachment_reference(bench, figures)) return;
  }
  report(bench, "attachment_get through the bridge", figures, static_cast<double>(s.message_bytes));
  bridge.harness->finish();
}
BENCHMARK(BM_BigAttachmentThroughTheBridge)->Iterations(rounds(5))->Unit(benchmark::kMillisecond)->UseRealTime();

// The same from the page of the real window: the answer goes through the
// window's bridge (the shell's reply to the page's message), and the page
// takes the Base64 text's length. The peak is the application process's own;
// the page's web process holds the page's copy.
void BM_BigAttachmentThroughTheWindow(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const auto home = s.dir.path() / "window";
  testing::DriverSession window(home / "data", {trust_option(s, home)});
  std::string error;
  const auto args = attachment_args_through(
      s, [&](std::string_view cmd, const json::Json& call_args) { return window.invoke(cmd, call_args); }, error);
  if (!args) {
    bench.SkipWithError(error.c_str());
    return;
  }
  const pid_t application = window.application_process();
  if (application < 0) {
    bench.SkipWithError("the application process was not found");
    return;
  }
  const std::string pid = std::to_string(application);
  constexpr const char* kFetchLength =
      "const done = arguments[arguments.length - 1];"
      "window.__larkspine_ipc__.invoke('attachment_get', arguments[0])"
      ".then(value => done(value.bytes.length), error => done(JSON.stringify(error)));";
  const std::size_t base64_length = (kFileBytes + 2) / 3 * 4;
  Figures figures;
  for (auto _ : bench) {
    reset_peak_memory(pid);
    const double base = status_mib("VmRSS:", pid);
    const auto start = Clock::now();
    const json::Json got = window.execute_async(kFetchLength, json::Json::array({*args}));
    figures.product_s.push_back(seconds_since(start));
    figures.peak_growth_mib = std::max(figures.peak_growth_mib, status_mib("VmHWM:", pid) - base);
    if (got != base64_length) {
      bench.SkipWithError(got.dump().substr(0, 200).c_str());
      return;
    }
    if (!timed_attachment_reference(bench, figures)) return;
  }
  report(bench, "attachment_get through the window", figures, static_cast<double>(s.message_bytes));
}
BENCHMARK(BM_BigAttachmentThroughTheWindow)->Iterations(rounds(5))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigMessageGet(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  Figures figures;
  for (auto _ : bench) {
    const bool ok = alternate(
        bench, figures,
        [&] {
          const auto got = command("message_get", {{"accountId", s.reader}, {"mailbox", "Big"}, {"uid", 1}});
          if (got.kind != testing::Answer::Ok) {
            bench.SkipWithError(got.text.substr(0, 200).c_str());
            return false;
          }
          return true;
        },
        [&] { return raw_fetch("Big", {1}).has_value(); });
    if (!ok) return;
  }
  report(bench, "message_get", figures, static_cast<double>(s.message_bytes));
}
BENCHMARK(BM_BigMessageGet)->Iterations(rounds(5))->Unit(benchmark::kMillisecond)->UseRealTime();

// A new account each time, so the sync takes all three messages.
void BM_BigMailboxSync(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  Figures figures;
  for (auto _ : bench) {
    bench.PauseTiming();
    const auto account = s.add_account();
    bench.ResumeTiming();
    if (!account) {
      bench.SkipWithError(s.error.c_str());
      return;
    }
    const bool ok = alternate(
        bench, figures,
        [&] {
          const auto got = command("mailbox_sync", {{"accountId", *account}, {"mailbox", "Three"}, {"limit", 50}});
          if (got.kind != testing::Answer::Ok) {
            bench.SkipWithError(got.text.substr(0, 200).c_str());
            return false;
          }
          return true;
        },
        [&] { return raw_fetch("Three", {1, 2, 3}).has_value(); });
    if (!ok) return;
  }
  report(bench, "mailbox_sync", figures, 3.0 * static_cast<double>(s.message_bytes));
}
BENCHMARK(BM_BigMailboxSync)->Iterations(rounds(3))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HtmlMessageGetCpu(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const std::string& html = newsletter();
  std::vector<double> command_cpu;
  std::vector<double> gumbo_cpu;
  std::vector<double> big_allocations;
  for (auto _ : bench) {
    g_big_allocations = 0;
    g_big_bytes = html.size();
    double start = process_cpu_seconds();
    const auto got = command("message_get", {{"accountId", s.reader}, {"mailbox", "Html"}, {"uid", 1}});
    command_cpu.push_back(process_cpu_seconds() - start);
    g_big_bytes = 0;
    big_allocations.push_back(static_cast<double>(g_big_allocations.load()));
    if (got.kind != testing::Answer::Ok) {
      bench.SkipWithError(got.text.substr(0, 200).c_str());
      return;
    }
    start = process_cpu_seconds();
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    benchmark::DoNotOptimize(output);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    gumbo_cpu.push_back(process_cpu_seconds() - start);
  }
  const double product = bench_support::percentile(command_cpu, 0.5);
  const double reference = bench_support::percentile(gumbo_cpu, 0.5);
  bench.counters["command_cpu_p50_s"] = product;
  bench.counters["gumbo_cpu_p50_s"] = reference;
  bench.counters["cpu_ratio_p50"] = product / reference;
  const double big = bench_support::percentile(big_allocations, 0.5);
  bench.counters["big_allocations_p50"] = big;
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::fprintf(stderr,
               "message_get of 1 MB HTML: command CPU %.3f s, gumbo %.3f s, ratio %.2f, %.0f allocations of the "
               "HTML's size or more; load %s\n",
               product, reference, product / reference, big, line.c_str());
}
BENCHMARK(BM_HtmlMessageGetCpu)->Iterations(rounds(20))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace larkspine::mail::desktop
