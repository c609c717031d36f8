// How the sync's cost grows with the mailbox, against the real servers
// (Dovecot on loopback over implicit TLS, the real keyring, the SQLCipher
// file). Run the binary under tests/support/run-with-keyring.sh.
//
// One mailbox per size (LARKSPINE_BENCH_SYNC_SIZES, default
// "1000,10000,100000"), each synchronised into a store of its own, so a
// size's figures are those of a store holding that mailbox only:
//  - BM_SyncScalingCatchUp: the whole mailbox from UID 1 at limit 500 in one
//    session, as the background pass catches up; ms and minor page faults
//    per message.
//  - BM_SyncScalingNewMail: then, for LARKSPINE_BENCH_SYNC_ROUNDS rounds
//    (default 5), a sync of 100 new messages and a sync with nothing new at
//    limit 50 (the background pass's default), medians in ms.
// Each product run alternates with mbsync pulling the same mailbox (the
// catch-up into an empty Maildir, the later runs from its sync state), and
// the 1-minute load average is read before each run. The server's part is
// timed in bare sessions: session_new_ms fetches the 100 new messages first
// in each round (the server's first reading of them), before the sync;
// session_select_ms (login, SELECT, LOGOUT) ends each round. The *_vs_smallest
// counters divide a figure by the same figure of the smallest size in this
// run.

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/store/mailboxes.hpp>

#include <dovecot_fixture.hpp>
#include <support/temp_dir.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_servers.hpp"
#include "bench_support.hpp"
#include "engine_support.hpp"
#include "usecases/sync.hpp"

namespace larkspine::mail::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUser = "alice";
constexpr std::string_view kPassword = "correct horse";
constexpr std::uint32_t kCatchUpLimit = 500;
constexpr std::uint32_t kNewMailLimit = 50;
constexpr int kNewMessages = 100;

std::vector<int> sizes() {
  const char* configured = std::getenv("LARKSPINE_BENCH_SYNC_SIZES");
  std::istringstream list(configured != nullptr ? configured : "1000,10000,100000");
  std::vector<int> out;
  for (std::string item; std::getline(list, item, ',');) {
    if (const int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  }
  return out;
}

int rounds() {
  const char* configured = std::getenv("LARKSPINE_BENCH_SYNC_ROUNDS");
  const int n = configured != nullptr ? std::atoi(configured) : 5;
  return n > 0 ? n : 5;
}

std::string message(int n) {
  std::string text = "From: Sender " + std::to_string(n % 97) + " <s" + std::to_string(n % 97) +
                     "@example.org>\r\nTo: alice@example.org\r\nSubject: Scaling " + std::to_string(n) +
                     "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <scaling-" + std::to_string(n) +
                     "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  for (int line = 0; line < 12; ++line) text += "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  return text;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The process's minor page faults so far (the heap's growth shows as these).
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One size: its mailbox on the shared Dovecot, and a store and engine of its
// own with one account whose row of that mailbox starts at UID 1.
struct Sized {
  int size = 0;
  std::string mailbox;
  int delivered = 0;
  testing::TempDir dir;
  Engine engine{testing::inline_ports()};
  std::shared_ptr<state::AppState> state;
  std::string account;
  fs::path mbsync_work;
  bool caught_up = false;
  bool mirrored = false;
};

struct Servers : bench_support::LocalServers {
  std::map<int, std::unique_ptr<Sized>> sized;

  Servers() : LocalServers({{std::string(kUser), std::string(kPassword)}}) {
    if (!error.empty()) return;
    for (const int size : sizes()) {
      auto box = std::make_unique<Sized>();
      box->size = size;
      box->mailbox = "S" + std::to_string(size);
      if (!dovecot->create_mailbox(kUser, box->mailbox)) {
        error = "cannot create " + box->mailbox;
        return;
      }
      deliver(*box, size);
      auto built = state::build_app_state(box->dir.path(), Keychain::system());
      if (!built) {
        error = format_mail_error(built.error());
        return;
      }
      box->state = *built;
      box->engine.manage(box->state);
      box->engine.set_server_trust_for_testing(trust);
      const auto added = testing::call(
          box->engine, "account_add", testing::local_account_args(kUser, dovecot->tls_port(), smtp->port(), kPassword));
      if (added.kind != testing::Answer::Ok) {
        error = added.text;
        return;
      }
      box->account = added.value()["id"].get<std::string>();
      (void)testing::call(box->engine, "mailboxes_list", {{"accountId", box->account}});
      auto row =
          store::find_mailbox_by_remote_name(box->state->mailboxes, *parse_account_id(box->account), box->mailbox);
      if (!row || !*row) {
        error = "no row for " + box->mailbox;
        return;
      }
      (void)store::record_sync_progress(box->state->mailboxes, (*row)->id, 0, std::nullopt, 1);
      box->mbsync_work = dovecot->directory() / ("mbsync-" + box->mailbox);
      sized[size] = std::move(box);
    }
  }

  // Messages straight into the maildir, then indexed by Dovecot (as a
  // delivery through LMTP would have done), so that no session pays for it.
  void deliver(Sized& box, int count) {
    for (int i = 0; i < count; ++i) (void)dovecot->deliver(kUser, box.mailbox, message(++box.delivered));
    (void)dovecot->doveadm({"mailbox", "status", "-u", std::string(kUser), "messages", box.mailbox});
  }

  // mbsync pulling the size's mailbox into its Maildir over implicit TLS:
  // everything into an empty one when `fresh`, else what is new since its
  // last run.
  bool mbsync(Sized& box, bool fresh) {
    const fs::path& work = box.mbsync_work;
    if (fresh) {
      fs::remove_all(work);
      fs::create_directories(work / "local");
      std::ofstream(work / "ca.pem") << dovecot->ca_pem();
      std::ofstream rc(work / "mbsyncrc");
      // No fsync per message, so the reference measures the protocol work as ours does.
      rc << "FSync no\n\nIMAPAccount bench\nHost localhost\nPort " << dovecot->tls_port() << "\nUser " << kUser
         << "\nPass \"" << kPassword << "\"\nSSLType IMAPS\nCertificateFile " << (work / "ca.pem").string()
         << "\nAuthMechs LOGIN\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath "
         << (work / "local").string() << "/\n\nChannel pull\nFar :remote:\nNear :local:\nPatterns " << box.mailbox
         << "\nCreate Near\nSync Pull\nSyncState *\n";
    }
    return bench_support::run_mbsync_pull(work);
  }

  // The server's part of a sync with nothing new: a session with its login,
  // the SELECT of the size's mailbox and LOGOUT; false when it failed.
  bool select_only(Sized& box) {
    const Account account = *load_account(*box.state, box.account);
    return bench_support::run<bool>([&]() -> asio::awaitable<bool> {
      auto session =
          co_await imap::open_imap_session(imap_params_for_account(account, SecretText(kPassword)), trust.imap);
      if (!session) co_return false;
      const bool selected = (co_await imap::select_mailbox(*session, box.mailbox)).has_value();
      (void)co_await imap::logout(*session);
      co_return selected;
    });
  }

  // The server's part of a sync of the newest `count` messages, in a bare
  // session: the SELECT, the listing of their UIDs, their metadata and
  // bodies; false when it failed. The UIDs are in delivery order.
  bool fetch_newest(Sized& box, int count) {
    const Account account = *load_account(*box.state, box.account);
    const auto first = static_cast<std::uint32_t>(box.delivered - count + 1);
    return bench_support::run<bool>([&]() -> asio::awaitable<bool> {
      auto session = co_await imap::open_imap_session(imap_params_for_account(account, SecretText(kPassword)),
                                                      trust.imap);
      if (!session) co_return false;
      bool fetched = (co_await imap::select_mailbox(*session, box.mailbox)).has_value();
      auto uids = co_await imap::search_uids_from(*session, first);
      fetched = fetched && uids && uids->size() == static_cast<std::size_t>(count);
      if (fetched) fetched = (co_await imap::fetch_metadata_without_headers(*session, *uids)).has_value();
      if (fetched) fetched = (co_await imap::fetch_bodies(*session, *uids)).has_value();
      (void)co_await imap::logout(*session);
      co_return fetched;
    });
  }

  // The size's mailbox synchronised on its engine's runtime, as the
  // background pass runs it.
  Result<MailboxSyncResult> sync(Sized& box, std::uint32_t limit) {
    const Account account = *load_account(*box.state, box.account);
    std::promise<Result<MailboxSyncResult>> done;
    asio::co_spawn(
        box.engine.runtime().executor(),
        [&]() -> asio::awaitable<void> {
          done.set_value(co_await desktop::sync_mailbox(*box.state, trust, account, SecretText(kPassword), box.mailbox,
                                                        limit, 1, SyncReach::Newest));
        },
        asio::detached);
    return done.get_future().get();
  }
};

Servers& servers() {
  static Servers instance;
  return instance;
}

// The figures of the smallest size run so far, by counter name.
std::map<std::string, double>& smallest() {
  static std::map<std::string, double> figures;
  return figures;
}

void set_figure(benchmark::State& bench, int size, const std::string& name, double value) {
  bench.counters[name] = value;
  auto& first = smallest();
  static int smallest_size = 0;
  if (smallest_size == 0 || size <= smallest_size) {
    smallest_size = size;
    first[name] = value;
  }
  if (first.contains(name) && first[name] > 0) bench.counters[name + "_vs_smallest"] = value / first[name];
}

Sized* ready(benchmark::State& bench) {
  Servers& s = servers();
  if (!bench_support::servers_ready(bench, s.error)) return nullptr;
  const auto found = s.sized.find(static_cast<int>(bench.range(0)));
  if (found == s.sized.end()) {
    bench.SkipWithError("no such size");
    return nullptr;
  }
  return found->second.get();
}

void BM_SyncScalingCatchUp(benchmark::State& bench) {
  Sized* box = ready(bench);
  if (box == nullptr) return;
  Servers& s = servers();
  for (auto _ : bench) {
    if (box->caught_up) {
      bench.SkipWithError("caught up already: one iteration per size");
      return;
    }
    const double load = load_average();
    const long faults_before = minor_faults();
    const auto start = Clock::now();
    const auto synced = s.sync(*box, kCatchUpLimit);
    const double product_ms = ms_since(start);
    const long faults = minor_faults() - faults_before;
    if (!synced || synced->stored != static_cast<std::uint32_t>(box->delivered)) {
      bench.SkipWithError(synced ? "the catch-up stored too few" : format_mail_error(synced.error()).c_str());
      return;
    }
    box->caught_up = true;
    const double reference_load = load_average();
    const auto reference_start = Clock::now();
    if (!s.mbsync(*box, true)) {
      bench.SkipWithError("mbsync failed");
      return;
    }
    const double reference_ms = ms_since(reference_start);
    box->mirrored = true;
    const double n = box->delivered;
    set_figure(bench, box->size, "ms_per_message", product_ms / n);
    bench.counters["faults_per_message"] = static_cast<double>(faults) / n;
    bench.counters["mbsync_ms_per_message"] = reference_ms / n;
    bench.counters["load"] = load;
    bench.counters["mbsync_load"] = reference_load;
    bench.counters["passes"] = synced->passes;
  }
}
BENCHMARK(BM_SyncScalingCatchUp)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (const int size : sizes()) b->Arg(size);
    })
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

void BM_SyncScalingNewMail(benchmark::State& bench) {
  Sized* box = ready(bench);
  if (box == nullptr) return;
  Servers& s = servers();
  if (!box->caught_up) {
    if (const auto synced = s.sync(*box, kCatchUpLimit); !synced) {
      bench.SkipWithError(format_mail_error(synced.error()).c_str());
      return;
    }
    box->caught_up = true;
  }
  if (!box->mirrored) {
    if (!s.mbsync(*box, true)) {
      bench.SkipWithError("mbsync failed");
      return;
    }
    box->mirrored = true;
  }
  std::vector<double> fresh, fresh_ref, server_fresh, nothing, nothing_ref, select, loads;
  for (auto _ : bench) {
    for (int round = 0; round < rounds(); ++round) {
      s.deliver(*box, kNewMessages);
      loads.push_back(load_average());
      auto start = Clock::now();
      if (!s.fetch_newest(*box, kNewMessages)) {
        bench.SkipWithError("the bare fetch failed");
        return;
      }
      server_fresh.push_back(ms_since(start));
      start = Clock::now();
      const auto synced = s.sync(*box, kNewMailLimit);
      fresh.push_back(ms_since(start));
      if (!synced || synced->stored != kNewMessages) {
        bench.SkipWithError(synced ? "the sync stored too few" : format_mail_error(synced.error()).c_str());
        return;
      }
      start = Clock::now();
      if (!s.mbsync(*box, false)) {
        bench.SkipWithError("mbsync failed");
        return;
      }
      fresh_ref.push_back(ms_since(start));
      loads.push_back(load_average());
      start = Clock::now();
      const auto again = s.sync(*box, kNewMailLimit);
      nothing.push_back(ms_since(start));
      if (!again || again->stored != 0) {
        bench.SkipWithError(again ? "nothing new stored something" : format_mail_error(again.error()).c_str());
        return;
      }
      start = Clock::now();
      if (!s.mbsync(*box, false)) {
        bench.SkipWithError("mbsync failed");
        return;
      }
      nothing_ref.push_back(ms_since(start));
      start = Clock::now();
      if (!s.select_only(*box)) {
        bench.SkipWithError("the session failed");
        return;
      }
      select.push_back(ms_since(start));
    }
  }
  using bench_support::percentile;
  set_figure(bench, box->size, "new_ms", percentile(fresh, 0.5));
  set_figure(bench, box->size, "nothing_new_ms", percentile(nothing, 0.5));
  bench.counters["mbsync_new_ms"] = percentile(fresh_ref, 0.5);
  bench.counters["mbsync_nothing_new_ms"] = percentile(nothing_ref, 0.5);
  set_figure(bench, box->size, "session_select_ms", percentile(select, 0.5));
  set_figure(bench, box->size, "session_new_ms", percentile(server_fresh, 0.5));
  // The sync against the bare session's fetch of the same messages: the
  // product's own share of the growth.
  bench.counters["new_vs_session"] = percentile(fresh, 0.5) / percentile(server_fresh, 0.5);
  bench.counters["load"] = percentile(loads, 0.5);
}
BENCHMARK(BM_SyncScalingNewMail)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (const int size : sizes()) b->Arg(size);
    })
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
}  // namespace larkspine::mail::desktop
