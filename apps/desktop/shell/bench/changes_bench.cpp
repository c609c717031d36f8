// Bulk flag, move and delete of 500 UIDs against loopback Dovecot, with and
// without MOVE (the second server announces UIDPLUS only), as the bulk
// commands do them: one session, one command per UID. Each is set against
// the same change made by one doveadm run and by one UID command naming the
// whole set (the IMAP library directly), and an empty session (LOGIN, SELECT,
// LOGOUT) gives the fixed cost and 500 NOOPs the cost of a round trip
// itself. `round_trips` counts the commands the
// client wrote, read from the server's rawlog, plus the greeting.
//
// Pipelining the per-UID commands (all written, then all answers read)
// would cost about: empty session + one round trip + the server's own work
// per UID, which the whole-set command bounds from above.

#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/runner.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/imap/validate.hpp>

#include <dovecot_fixture.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dialogue_support.hpp"
#include "imap_ops/bulk_changes.hpp"
#include "imap_ops/server_changes.hpp"

namespace larkspine::mail::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 500;
constexpr std::string_view kPassword = "correct horse";

struct Server {
  std::unique_ptr<imap::testing::DovecotFixture> dovecot;
  std::string error;

  explicit Server(std::string capability) {
    dovecot = std::make_unique<imap::testing::DovecotFixture>(
        std::vector<imap::testing::DovecotUser>{{"alice", std::string(kPassword)}},
        imap::testing::DovecotOptions{.imap_capability = std::move(capability), .lmtp = false, .rawlog = true});
    if (!dovecot->running()) {
      error = dovecot->error();
      return;
    }
    for (int i = 0; i < kMessages; ++i) {
      const std::string message =
          "From: ann@example.org\r\nTo: alice@example.org\r\nSubject: bench " + std::to_string(i) + "\r\n\r\nbody\r\n";
      if (!dovecot->deliver("alice", "INBOX", message, "D")) error = "deliver failed";
    }
  }

  [[nodiscard]] policy::ServerLogin login() const {
    return policy::ServerLogin{"127.0.0.1", "alice", crypto::SecretText(kPassword), dovecot->plain_port(),
                               TlsMode::PlaintextLocalhostOnly};
  }
  [[nodiscard]] std::vector<std::uint32_t> uids(const std::string& mailbox) const {
    std::vector<std::uint32_t> out;
    std::istringstream lines(dovecot->doveadm({"fetch", "-u", "alice", "uid", "mailbox", mailbox, "all"}).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("uid: ", 0) == 0) out.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(5))));
    }
    return out;
  }
  [[nodiscard]] std::uint32_t uid_validity(const std::string& mailbox) const {
    const std::string text =
        dovecot->doveadm({"mailbox", "status", "-u", "alice", "uidvalidity", mailbox}).value_or("");
    const std::size_t at = text.find("uidvalidity=");
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(text.substr(at + 12)));
  }
  // Lines the client wrote in its newest session, plus the greeting and the
  // LOGIN (answered by the login process, before the rawlog starts).
  [[nodiscard]] std::size_t last_round_trips() const {
    fs::path newest;
    fs::file_time_type newest_time{};
    for (const auto& entry : fs::directory_iterator(dovecot->directory() / "rawlog" / "alice")) {
      if (entry.path().extension() != ".in") continue;
      if (newest.empty() || entry.last_write_time() > newest_time) {
        newest = entry.path();
        newest_time = entry.last_write_time();
      }
    }
    std::ifstream in(newest);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines + 2;
  }
  void move_all(const std::string& from, const std::string& to) const {
    (void)dovecot->doveadm({"move", "-u", "alice", to, "mailbox", from, "all"});
  }
};

Server& with_move() {
  static Server server("");
  return server;
}
Server& without_move() {
  static Server server("IMAP4rev1 SASL-IR LITERAL+ SPECIAL-USE UIDPLUS");
  return server;
}
Server& server_of(const benchmark::State& bench) { return bench.range(0) != 0 ? with_move() : without_move(); }

using testing::run;

// Times `change` once per iteration; `prepare` (not timed) puts the 500
// messages back where the change expects them.
template <class Prepare, class Change>
void timed(benchmark::State& bench, Server& server, Prepare prepare, Change change) {
  if (!server.error.empty()) {
    bench.SkipWithError(server.error.c_str());
    return;
  }
  std::size_t round_trips = 0;
  for (auto _ : bench) {
    auto input = prepare();
    const auto start = Clock::now();
    const bool ok = change(input);
    bench.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) {
      bench.SkipWithError("the change failed");
      return;
    }
    round_trips = server.last_round_trips();
  }
  bench.counters["round_trips"] = static_cast<double>(round_trips);
}

struct Selection {
  std::vector<std::uint32_t> uids;
  std::uint32_t uid_validity = 0;
};

Selection inbox_selection(const Server& server) {
  server.move_all("Archive", "INBOX");
  server.move_all("Trash", "INBOX");
  return {server.uids("INBOX"), server.uid_validity("INBOX")};
}

void BM_BulkSetFlags(benchmark::State& bench) {
  Server& server = server_of(bench);
  bool seen = false;
  timed(
      bench, server, [&] { return inbox_selection(server); },
      [&](const Selection& selection) {
        seen = !seen;
        std::vector<BulkFlagsInput> updates;
        for (const std::uint32_t uid : selection.uids) updates.push_back({uid, seen, false, false});
        return run(imap_ops::set_flags_bulk(server.login(), policy::TlsTrust::compiled_roots(), selection.uid_validity,
                                            "INBOX", std::move(updates)))
            .has_value();
      });
}

void BM_BulkMove(benchmark::State& bench) {
  Server& server = server_of(bench);
  timed(
      bench, server, [&] { return inbox_selection(server); },
      [&](const Selection& selection) {
        return run(imap_ops::move_bulk(server.login(), policy::TlsTrust::compiled_roots(), selection.uid_validity,
                                       "INBOX", selection.uids, "Archive"))
            .has_value();
      });
}

void BM_BulkDelete(benchmark::State& bench) {
  Server& server = server_of(bench);
  timed(
      bench, server, [&] { return inbox_selection(server); },
      [&](const Selection& selection) {
        auto deleted = run(imap_ops::delete_bulk(server.login(), policy::TlsTrust::compiled_roots(),
                                                 selection.uid_validity, "INBOX", selection.uids));
        return deleted && deleted->changed == selection.uids.size();
      });
}

// One doveadm run doing the same change.
void BM_DoveadmChange(benchmark::State& bench) {
  Server& server = server_of(bench);
  const int what = static_cast<int>(bench.range(1));  // 0 flags, 1 move, 2 delete
  timed(
      bench, server, [&] { return inbox_selection(server); },
      [&](const Selection&) {
        if (what == 0)
          return server.dovecot->doveadm({"flags", "add", "-u", "alice", "\\Seen", "mailbox", "INBOX", "all"})
              .has_value();
        return server.dovecot
            ->doveadm({"move", "-u", "alice", what == 1 ? "Archive" : "Trash", "mailbox", "INBOX", "all"})
            .has_value();
      });
  bench.counters["round_trips"] = 0;
}

// One UID command for the whole set on one session (plus EXPUNGE after a copy).
void BM_WholeSetCommand(benchmark::State& bench) {
  Server& server = server_of(bench);
  const int what = static_cast<int>(bench.range(1));
  timed(
      bench, server, [&] { return inbox_selection(server); },
      [&](const Selection& selection) {
        return run([&]() -> asio::awaitable<bool> {
          auto session = co_await imap::open_imap_session(server.login(), policy::TlsTrust::compiled_roots());
          if (!session) co_return false;
          const bool ok = co_await [&]() -> asio::awaitable<bool> {
            if (!co_await imap::select_mailbox(*session, "INBOX")) co_return false;
            auto set = imap::validate_uid_list(selection.uids);
            if (!set) co_return false;
            const std::string target = what == 1 ? " \"Archive\"" : " \"Trash\"";
            std::string command = what == 0                    ? "UID STORE " + *set + " +FLAGS.SILENT (\\Seen)"
                                  : session->capabilities.move ? "UID MOVE " + *set + target
                                                               : "UID COPY " + *set + target;
            auto done = co_await imap::run_imap_command(*session, command, "bench", MailErrorKind::MailboxStateInvalid,
                                                        session->operation_timeout);
            if (!done) co_return false;
            if (what != 0 && !session->capabilities.move) {
              auto marked =
                  co_await imap::run_imap_command(*session, "UID STORE " + *set + " +FLAGS.SILENT (\\Deleted)", "bench",
                                                  MailErrorKind::MailboxStateInvalid, session->operation_timeout);
              if (!marked) co_return false;
              if (!co_await imap::uid_expunge(*session, selection.uids)) co_return false;
            }
            co_return true;
          }();
          (void)co_await imap::logout(*session);
          co_return ok;
        }());
      });
}

// 500 NOOPs one after the other: the cost of a round trip itself, which is
// what pipelining the per-UID commands would save.
void BM_NoopRoundTrips(benchmark::State& bench) {
  Server& server = server_of(bench);
  timed(
      bench, server, [&] { return Selection{}; },
      [&](const Selection&) {
        return run([&]() -> asio::awaitable<bool> {
          auto session = co_await imap::open_imap_session(server.login(), policy::TlsTrust::compiled_roots());
          if (!session) co_return false;
          bool ok = (co_await imap::select_mailbox(*session, "INBOX")).has_value();
          for (int i = 0; ok && i < kMessages; ++i) {
            ok = (co_await imap::run_imap_command(*session, "NOOP", "bench", MailErrorKind::MailboxStateInvalid,
                                                  session->operation_timeout))
                     .has_value();
          }
          (void)co_await imap::logout(*session);
          co_return ok;
        }());
      });
}

// LOGIN, SELECT and LOGOUT: the fixed cost of every variant above.
void BM_EmptySession(benchmark::State& bench) {
  Server& server = server_of(bench);
  timed(
      bench, server, [&] { return Selection{}; },
      [&](const Selection&) {
        return run([&]() -> asio::awaitable<bool> {
          auto session = co_await imap::open_imap_session(server.login(), policy::TlsTrust::compiled_roots());
          if (!session) co_return false;
          const bool ok = (co_await imap::select_mailbox(*session, "INBOX")).has_value();
          (void)co_await imap::logout(*session);
          co_return ok;
        }());
      });
}

// range(0): 1 with MOVE, 0 without; range(1): 0 flags, 1 move, 2 delete.
BENCHMARK(BM_BulkSetFlags)
    ->ArgName("move")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkMove)->ArgName("move")->Arg(1)->Arg(0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkDelete)
    ->ArgName("move")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoveadmChange)
    ->ArgNames({"move", "change"})
    ->ArgsProduct({{1, 0}, {0, 1, 2}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeSetCommand)
    ->ArgNames({"move", "change"})
    ->ArgsProduct({{1, 0}, {0, 1, 2}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoopRoundTrips)->ArgName("move")->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptySession)
    ->ArgName("move")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace larkspine::mail::desktop
