// Sending against the real servers (aiosmtpd and Dovecot on loopback over
// implicit TLS, the real keyring, the SQLCipher file). Run the binary under
// tests/support/run-with-keyring.sh.
//
// BM_Send: `message_send` end to end (read the file, build, seal, submit,
// file the Sent copy) for a message of about 10 KB, 10 MB and 60 MB on the
// wire, plain and encrypted (signed, to a verified key); BM_Send20MBAttachment
// for a 20 MB attachment. In each round the same bytes are then submitted to
// the same server by the app's SMTP client alone and by Python's smtplib
// (timed inside the interpreter, from connecting to QUIT); the counters give
// the median of each, the ratios, and the command's peak resident set above
// the one at its start, also as a multiple of the message's size. Beside the
// time: the process's CPU time over the command (all its threads, and the
// store's checkpoint it left running, until its writes settle), and the
// bytes it wrote to the disk
// (write_bytes of /proc/self/io, counted until the writes have settled after
// the command, outside its timing), also as a multiple of the message as the
// outbox seals it (Base64 of the message, 4/3 of its size). Each prints a
// line with the load average.
//
// BM_PeakMemory: the largest single attachment whose message still fits the
// message limit, sent plain. The peak resident set is reset through
// /proc/self/clear_refs ("5") just before the command and read as VmHWM from
// /proc/self/status after it; the growth over the resident set at the reset,
// divided by the attachment's size, is the ratio (the servers are other
// processes and do not count).
//
// BM_Drain20: one drain of 20 queued 10 KB messages (queued untimed).

#include <larkspine/mail/core/limits.hpp>
#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/desktop/wire/compose.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>
#include <larkspine/mail/smtp/transport.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/command_output.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <asio/co_spawn.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_servers.hpp"
#include "bench_support.hpp"
#include "engine_support.hpp"
#include "outbox/drain.hpp"
#include "outbox/enqueue.hpp"
#include "usecases/send.hpp"

namespace larkspine::mail::desktop {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kPassword = "correct horse";
// Wire bytes per attachment byte: Base64 in 76-character lines; sealed, the
// signed entity is armored again in 64-character lines.
constexpr double kPlainGrowth = 78.0 / 57.0;
constexpr double kSealedGrowth = kPlainGrowth * 66.0 / 48.0;

template <class Make>
void run_to_end(Engine& engine, Make make) {
  std::promise<void> done;
  asio::co_spawn(engine.runtime().executor(), make(), [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// smtplib over implicit TLS with the test CA: the time from connecting to
// QUIT, in ms, measured inside the interpreter (its start-up is not counted).
constexpr std::string_view kSmtplibScript = R"(import smtplib, ssl, sys, time
port, ca, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
data = open(path, "rb").read()
context = ssl.create_default_context(cafile=ca)
start = time.perf_counter()
with smtplib.SMTP_SSL("localhost", port, context=context) as smtp:
    smtp.login("alice", "correct horse")
    smtp.sendmail("alice@example.org", ["bob@example.org"], data)
print((time.perf_counter() - start) * 1000.0)
)";

struct Servers : bench_support::LocalServers {
  std::string alice;

  Servers() : LocalServers({{"alice", std::string(kPassword)}, {"bob", std::string(kPassword)}}) {
    if (!error.empty()) return;
    std::ofstream(dir.path() / "smtp-ca.pem") << pki.ca().cert_pem;
    std::ofstream(dir.path() / "submit_with_smtplib.py") << kSmtplibScript;
    alice = add("alice");
    const std::string bob = add("bob");
    if (!error.empty()) return;
    // Bob's public key, imported into Alice's account and marked verified.
    auto bob_view = load_account(*state, bob);
    auto bob_engine = ensure_pgp_engine(*state->pgp, {bob_view->id, bob_view->display_name, bob_view->email_address});
    if (!bob_engine) {
      error = format_mail_error(bob_engine.error());
      return;
    }
    auto key = openpgp::serialize_certificate(*bob_engine->engine.identity, false, true);
    const auto imported = testing::call(engine, "pgp_import_peer_key",
                                        json::Json{{"input",
                                                    {{"account_id", alice},
                                                     {"address", "bob@example.org"},
                                                     {"public_key", std::string(key->begin(), key->end())}}}});
    if (imported.kind != testing::Answer::Ok) {
      error = imported.text;
      return;
    }
    (void)testing::call(engine, "pgp_verify_peer_key",
                        json::Json{{"input",
                                    {{"account_id", alice},
                                     {"address", "bob@example.org"},
                                     {"fingerprint", imported.value()["fingerprint"]}}}});
  }

  std::string add(const std::string& user) {
    const auto added = testing::call(engine, "account_add",
                                     testing::local_account_args(user, dovecot->tls_port(), smtp->port(), kPassword));
    if (added.kind != testing::Answer::Ok) {
      error = added.text;
      return {};
    }
    return added.value()["id"].get<std::string>();
  }

  // A file of `size` random (incompressible) bytes.
  std::string attachment(std::size_t size) {
    const auto path = dir.path() / ("attachment-" + std::to_string(size) + ".bin");
    std::mt19937_64 random(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    // As if picked in the open panel: compose reads nothing else.
    engine.local_files().grant_read(path.string());
    return path.string();
  }

  json::Json form(const std::string& path, bool sealed) const {
    return {{"account_id", alice},
            {"to", "bob@example.org"},
            {"subject", "bench"},
            {"body_text", "Hello Bob"},
            {"attachment_paths", json::Json::array({path})},
            {"encryption", sealed ? "required" : "clear"}};
  }

  // The message `message_send` would submit for `form`, built and sealed.
  imap_ops::PreparedMessage prepare(const json::Json& compose) {
    auto input = desktop::read_compose_input(compose);
    auto view = *load_account(*state, alice);
    auto pgp = ensure_pgp_engine(*state->pgp, {view.id, view.display_name, view.email_address});
    auto prepared = desktop::send_composed_message(view.display_name, view.email_address, *input, pgp->engine);
    if (!prepared) {
      error = format_mail_error(prepared.error());
      return {};
    }
    return std::move(*prepared);
  }

  // The app's SMTP client alone submitting `raw`.
  bool submit(const std::string& raw) {
    auto view = *load_account(*state, alice);
    auto config = smtp::smtp_config_for_account(smtp_params_for_account(view, SecretText(std::string(kPassword))),
                                                engine.server_trust().smtp);
    bool ok = false;
    run_to_end(engine, [&]() -> asio::awaitable<void> {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
      std::vector<std::string> recipients(1, "bob@example.org");
      auto outcome = co_await smtp::submit_message(*config, "alice@example.org", recipients,
                                                   std::span<const std::uint8_t>(bytes, raw.size()));
      (void)co_await smtp::smtp_quit(*config);
      ok = outcome && outcome->data_accepted;
    });
    return ok;
  }

  double smtplib_ms(const std::string& raw) {
    const auto path = dir.path() / "raw.eml";
    std::ofstream(path, std::ios::binary) << raw;
    const std::string out = testing::command_output(
        "/usr/bin/python3 '" + (dir.path() / "submit_with_smtplib.py").string() + "' " + std::to_string(smtp->port()) +
        " '" + (dir.path() / "smtp-ca.pem").string() + "' '" + path.string() + "'");
    return out.empty() ? -1.0 : std::stod(out);
  }
};

Servers& servers() {
  static Servers instance;
  return instance;
}

bool ready(benchmark::State& bench) { return bench_support::servers_ready(bench, servers().error); }

// A field of /proc/self/status in bytes.
double status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size() + 1)) * 1024.0;
  }
  return 0;
}

// The process's CPU time in ms, every thread's.
double cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The bytes the process has caused to be written to the disk so far.
double written_bytes() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("write_bytes: ")) return std::stod(line.substr(13));
  }
  return 0;
}

// write_bytes once it has not grown for 300 ms (a checkpoint the command
// asked for runs on the store's own thread after it), at most 5 s on.
double settled_written_bytes() {
  double last = written_bytes();
  const auto deadline = Steady::now() + std::chrono::seconds(5);
  while (Steady::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double now = written_bytes();
    if (now == last) break;
    last = now;
  }
  return last;
}

std::string load_average() {
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  return line;
}

// Each round: message_send of `compose` (timed, with its peak resident set
// above the one at its start), then, untimed by the benchmark's clock, the
// same message built again and submitted by the app's SMTP client alone and
// by smtplib (each timed). The counters are the medians of the rounds.
void send_rounds(benchmark::State& bench, std::string_view name, const json::Json& compose) {
  Servers& s = servers();
  std::vector<double> send_ms, send_cpu_ms, written, submit_ms, smtplib_ms;
  double wire_bytes = 0, peak_growth = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    const double written_before = settled_written_bytes();
    bench.ResumeTiming();
    std::ofstream("/proc/self/clear_refs") << "5";
    const double baseline = status_bytes("VmRSS:");
    const double cpu_start = cpu_ms();
    auto start = Steady::now();
    const auto answer = testing::call(s.engine, "message_send", {{"compose", compose}});
    send_ms.push_back(ms_since(start));
    peak_growth = std::max(peak_growth, status_bytes("VmHWM:") - baseline);
    if (answer.kind != testing::Answer::Ok || !answer.value()["data_accepted"].get<bool>()) {
      bench.SkipWithError(answer.text.c_str());
      return;
    }
    bench.PauseTiming();
    written.push_back(settled_written_bytes() - written_before);
    // The waits for the writes to settle take no CPU time: what the store's
    // thread still did for the command is counted with it.
    send_cpu_ms.push_back(cpu_ms() - cpu_start);
    {
      const imap_ops::PreparedMessage prepared = s.prepare(compose);
      wire_bytes = static_cast<double>(prepared.raw.size());
      start = Steady::now();
      if (!s.submit(prepared.raw)) {
        bench.SkipWithError("the app's submission failed");
        return;
      }
      submit_ms.push_back(ms_since(start));
      const double python = s.smtplib_ms(prepared.raw);
      if (python < 0) {
        bench.SkipWithError("smtplib failed");
        return;
      }
      smtplib_ms.push_back(python);
    }
    bench.ResumeTiming();
  }
  const double send = bench_support::percentile(send_ms, 0.5);
  const double submit = bench_support::percentile(submit_ms, 0.5);
  const double python = bench_support::percentile(smtplib_ms, 0.5);
  bench.counters["send_ms"] = send;
  bench.counters["send_max_ms"] = bench_support::percentile(send_ms, 1.0);
  const double cpu = bench_support::percentile(send_cpu_ms, 0.5);
  const double disk = bench_support::percentile(written, 0.5);
  const double sealed_bytes = wire_bytes * 4.0 / 3.0;
  bench.counters["send_cpu_ms"] = cpu;
  bench.counters["written_MB"] = disk / 1e6;
  bench.counters["written_vs_sealed"] = disk / sealed_bytes;
  bench.counters["submit_ms"] = submit;
  bench.counters["smtplib_ms"] = python;
  bench.counters["submit_vs_smtplib"] = submit / python;
  bench.counters["send_vs_smtplib"] = send / python;
  bench.counters["wire_MB"] = wire_bytes / 1e6;
  bench.counters["peak_growth_MB"] = peak_growth / 1e6;
  bench.counters["peak_vs_message"] = peak_growth / wire_bytes;
  std::fprintf(stderr,
               "%s: message_send %.0f ms (CPU %.0f ms), client alone %.0f ms, smtplib %.0f ms; send/smtplib %.2f, "
               "client/smtplib %.2f; peak +%.0f MB (%.2f x the %.1f MB message); written %.1f MB (%.2f x the "
               "sealed message); load %s\n",
               std::string(name).c_str(), send, cpu, submit, python, send / python, submit / python, peak_growth / 1e6,
               peak_growth / wire_bytes, wire_bytes / 1e6, disk / 1e6, disk / sealed_bytes, load_average().c_str());
}

// Arg 0: wire size in KB; arg 1: 0 plain, 1 sealed.
void BM_Send(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const bool sealed = bench.range(1) == 1;
  const double wire = static_cast<double>(bench.range(0)) * 1000.0;
  // The headers, body and armour around the attachment, from a small message.
  const double growth = sealed ? kSealedGrowth : kPlainGrowth;
  const double around = static_cast<double>(s.prepare(s.form(s.attachment(5700), sealed)).raw.size()) - 5700 * growth;
  const auto size = static_cast<std::size_t>(std::max(0.0, wire - around) / growth);
  const std::string path = s.attachment(size);
  send_rounds(bench, "send of " + std::to_string(bench.range(0)) + " KB" + (sealed ? " sealed" : ""),
              s.form(path, sealed));
}
BENCHMARK(BM_Send)
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({20'000, 0})
    ->Args({60'000, 0})
    ->Args({60'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A 20 MB attachment (about 27 MB on the wire plain, 38 MB sealed).
// Arg: 0 plain, 1 sealed.
void BM_Send20MBAttachment(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const bool sealed = bench.range(0) == 1;
  send_rounds(bench, sealed ? "send of a 20 MB attachment, sealed" : "send of a 20 MB attachment",
              s.form(s.attachment(20'000'000), sealed));
}
BENCHMARK(BM_Send20MBAttachment)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PeakMemory(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  // The largest attachment whose plain message fits the message limit: the
  // estimate, then down a line of Base64 at a time until it fits.
  auto size = static_cast<std::size_t>(static_cast<double>(kMaxMessageBytes - 4096) / kPlainGrowth);
  std::size_t message_bytes = 0;
  std::string path;
  for (;;) {
    path = s.attachment(size);
    message_bytes = s.prepare(s.form(path, false)).raw.size();
    if (message_bytes <= kMaxMessageBytes) break;
    std::filesystem::remove(path);
    size -= 57 * 64;
  }
  const json::Json compose = s.form(path, false);
  double ratio = 0, growth = 0;
  for (auto _ : bench) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const double baseline = status_bytes("VmRSS:");
    const auto answer = testing::call(s.engine, "message_send", {{"compose", compose}});
    const double peak = status_bytes("VmHWM:");
    if (answer.kind != testing::Answer::Ok || !answer.value()["data_accepted"].get<bool>()) {
      bench.SkipWithError(answer.text.c_str());
      return;
    }
    growth = peak - baseline;
    ratio = growth / static_cast<double>(size);
  }
  bench.counters["attachment_MB"] = static_cast<double>(size) / 1e6;
  bench.counters["peak_growth_MB"] = growth / 1e6;
  bench.counters["peak_vs_attachment"] = ratio;
  bench.counters["peak_vs_message"] = growth / static_cast<double>(message_bytes);
  std::fprintf(stderr, "peak of a %.1f MB send: +%.0f MB (%.2f x the message); load %s\n",
               static_cast<double>(message_bytes) / 1e6, growth / 1e6, growth / static_cast<double>(message_bytes),
               load_average().c_str());
}
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Drain20(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const std::string path = s.attachment(4000);
  const Account view = *load_account(*s.state, s.alice);
  const Uuid account_id = *parse_uuid(view.id);
  std::uint32_t sent = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    for (int i = 0; i < 20; ++i) {
      const auto prepared = s.prepare(s.form(path, false));
      if (!outbox_store::queue_unsent_message(s.state->outbox, account_id, prepared, 0)) {
        bench.SkipWithError("queueing failed");
        return;
      }
    }
    bench.ResumeTiming();
    run_to_end(s.engine, [&]() -> asio::awaitable<void> {
      sent = co_await outbox_store::drain_outbox(*s.state, s.engine.server_trust(), view,
                                                 SecretText(std::string(kPassword)), &s.engine.clock());
    });
    if (sent != 20) {
      bench.SkipWithError("the drain did not send 20");
      return;
    }
  }
  bench.counters["sent"] = sent;
}
BENCHMARK(BM_Drain20)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace larkspine::mail::desktop
