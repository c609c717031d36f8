// Reading mail against the real servers: Dovecot on loopback over implicit
// TLS, the real keyring and the SQLCipher file, every command through the
// registry. Run the binary under tests/support/run-with-keyring.sh.
//
//  - a whole sync of 5,000 messages of ~4 KiB at limit 500 (ten passes in one
//    session), against mbsync pulling the same mailbox into a Maildir and
//    mbsync followed by `notmuch new` in the same run, with the shares of its
//    phases (network, parse, sealed store) measured one by one on the same
//    messages;
//  - message_get p50/p95 at 10 KB, 1 MB, 20 MB and 60 MB, with peak memory,
//    against a raw fetch of the same message plus parse_message;
//  - messages_list on a 10,000-message mailbox at limit 50 and 500, live and
//    from the cache;
//  - messages_search on the server and in the local index at 10,000 rows;
//  - attachment_get of a 10 MB file: time, peak memory and the answer's size.

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/mime/parse.hpp>
#include <larkspine/mail/pgpmime/entity.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>
#include <larkspine/mail/store/mailboxes.hpp>
#include <larkspine/mail/store/messages.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "bench_servers.hpp"
#include "bench_support.hpp"
#include "engine_support.hpp"
#include "imap_ops/server_checks.hpp"
#include "imap_ops/sync.hpp"
#include "usecases/sync.hpp"
#include "cache/remember.hpp"
#include "cache/summaries.hpp"

namespace larkspine::mail::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSyncMessages = 5000;
constexpr int kListMessages = 10000;
constexpr std::uint32_t kSyncLimit = 500;
// The SMTP peer knows this one user, and account_add checks both servers.
constexpr std::string_view kUser = "alice";
constexpr std::string_view kPassword = "correct horse";
constexpr std::size_t kAttachmentBytes = 10 * 1000 * 1000;

std::string sample_message(int n, std::size_t body_bytes, std::string_view word = "fox") {
  std::string message = "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
                        "@example.org>\r\nTo: r@example.org\r\nSubject: Message number " + std::to_string(n) +
                        "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(n) +
                        "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  const std::string line = "The quick brown " + std::string(word) + " jumps over the lazy dog, again and again.\r\n";
  message.reserve(body_bytes + line.size());
  while (message.size() < body_bytes) message += line;
  return message;
}

// A message whose one attachment is `bytes` long (Base64 in the message).
std::string attachment_message(std::size_t bytes) {
  std::string message =
      "From: a@example.org\r\nSubject: file\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n--B\r\nContent-Type: application/octet-stream; "
      "name=\"data.bin\"\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t encoded = (bytes + 2) / 3 * 4;
  for (std::size_t i = 0; i < encoded; ++i) {
    message += kAlphabet[(i * 7 + i / 13) % 64];
    if (i % 76 == 75) message += "\r\n";
  }
  message += "\r\n--B--\r\n";
  return message;
}

// The largest resident set since the last reset (Linux: VmHWM, reset by
// writing 5 to clear_refs), in MiB.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One user: INBOX holds 5,000 messages of ~4 KiB (synchronised), "Many"
// 10,000 small ones, "Sizes" one message per size and "Files" the 10 MB file.
struct Servers : bench_support::OpenPgpFirst, bench_support::LocalServers {
  std::string reader;  // account id

  Servers() : LocalServers({{std::string(kUser), std::string(kPassword)}}) {
    if (!error.empty()) return;
    for (int i = 1; i <= kSyncMessages; ++i) dovecot->deliver("alice", "INBOX", sample_message(i, 4096));
    (void)dovecot->create_mailbox("alice", "Many");
    // Every hundredth mentions a zebra: what the searches look for.
    for (int i = 1; i <= kListMessages; ++i) {
      dovecot->deliver("alice", "Many", sample_message(i, 600, i % 100 == 0 ? "zebra" : "fox"));
    }
    (void)dovecot->create_mailbox("alice", "Sizes");
    // Text up to 1 MB; the larger ones are mostly a file, as large mail is
    // (a text body that size is refused by the parser's HTML limit).
    for (const std::size_t size : {10'000u, 1'000'000u}) {
      dovecot->deliver("alice", "Sizes", sample_message(static_cast<int>(size), size));
    }
    for (const std::size_t size : {20'000'000u, 60'000'000u}) {
      dovecot->deliver("alice", "Sizes", attachment_message(size / 4 * 3));
    }
    (void)dovecot->create_mailbox("alice", "Files");
    dovecot->deliver("alice", "Files", attachment_message(kAttachmentBytes));

    auto added = add_account();
    if (!added) return;
    reader = *added;
  }

  std::optional<std::string> add_account() { return LocalServers::add_account(kUser, kPassword); }

  [[nodiscard]] store::MailboxRecord mailbox(const std::string& account, std::string_view name) const {
    return **store::find_mailbox_by_remote_name(state->mailboxes, *parse_account_id(account), name);
  }
};

Servers& servers() {
  static Servers instance;
  return instance;
}

bool ready(benchmark::State& bench) { return bench_support::servers_ready(bench, servers().error); }

using bench_support::percentile;
using bench_support::run;

// mbsync pulling the user's INBOX into an empty Maildir over implicit TLS.
bool mbsync_pull(const fs::path& work, const std::string& user) {
  Servers& s = servers();
  fs::remove_all(work);
  fs::create_directories(work / "local");
  std::ofstream(work / "ca.pem") << s.dovecot->ca_pem();
  std::ofstream rc(work / "mbsyncrc");
  // No fsync per message, so the reference measures the protocol work as ours does.
  rc << "FSync no\n\nIMAPAccount bench\nHost localhost\nPort " << s.dovecot->tls_port() << "\nUser " << user
     << "\nPass \"" << kPassword << "\"\nSSLType IMAPS\nCertificateFile " << (work / "ca.pem").string()
     << "\nAuthMechs LOGIN\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << (work / "local").string()
     << "/\nInbox " << (work / "local" / "INBOX").string()
     << "\n\nChannel pull\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n";
  rc.close();
  return bench_support::run_mbsync_pull(work);
}

// notmuch indexing the Maildir that mbsync_pull filled (a fresh database).
bool notmuch_new(const fs::path& work) {
  std::ofstream config(work / "notmuch-config");
  config << "[database]\npath=" << (work / "local").string()
         << "\n\n[user]\nname=Bench\nprimary_email=bench@example.org\n\n[new]\ntags=unread;inbox;\n";
  config.close();
  const std::string command = "NOTMUCH_CONFIG=" + (work / "notmuch-config").string() + " notmuch new --quiet >" +
                              (work / "notmuch.log").string() + " 2>&1";
  if (std::system(command.c_str()) == 0) return true;
  std::ifstream log(work / "notmuch.log");
  std::fprintf(stderr, "notmuch new failed:\n%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
  return false;
}

// A fresh account's INBOX row with last_uid 0, so a sync starts at UID 1 and
// takes all 5,000 messages; nullopt (error set) on failure.
std::optional<std::string> account_from_uid_one() {
  Servers& s = servers();
  auto account = s.add_account();
  if (!account) return std::nullopt;
  const store::MailboxRecord inbox = s.mailbox(*account, "INBOX");
  (void)store::record_sync_progress(s.state->mailboxes, inbox.id, 0, std::nullopt, 1);
  return account;
}

// The whole mailbox synchronised at limit 500 (ten passes) as the background
// pass catches up, in one session, against mbsync alone and mbsync followed
// by `notmuch new` on its Maildir (fetching plus a full-text index, as the
// store indexes too), in the same run. per_pass_sessions_s is the same sync
// as mailbox_sync commands, one session per pass, on another account. Then
// the phases on the same messages: network (metadata and pipelined bodies,
// 500 per session), parse (classification and parse_message) and the sealed
// batch store.
void BM_SyncEveryMessageVersusMbsync(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  // LARKSPINE_SYNC_PAIRS_ONLY: only the catch-up and mbsync, for the median of many pairs.
  const bool pairs_only = std::getenv("LARKSPINE_SYNC_PAIRS_ONLY") != nullptr;
  std::vector<double> sync_pairs;
  std::vector<double> mbsync_pairs;
  // Each pair beside the load it ran under; the medians over the pairs so far.
  const auto record_pair = [&](double sync_s, double mbsync_s) {
    sync_pairs.push_back(sync_s);
    mbsync_pairs.push_back(mbsync_s);
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    std::fprintf(stderr, "catch-up %.2f s, mbsync %.2f s, ratio %.2f; load %s\n", sync_s, mbsync_s, sync_s / mbsync_s,
                 line.c_str());
    bench.counters["sync_p50_s"] = percentile(sync_pairs, 0.5);
    bench.counters["mbsync_p50_s"] = percentile(mbsync_pairs, 0.5);
    bench.counters["ratio_mbsync_p50"] = percentile(sync_pairs, 0.5) / percentile(mbsync_pairs, 0.5);
  };
  for (auto _ : bench) {
    bench.PauseTiming();
    const auto account = account_from_uid_one();
    const auto by_commands = account_from_uid_one();
    if (!account || !by_commands) {
      bench.SkipWithError(s.error.c_str());
      return;
    }
    const Account view = *load_account(*s.state, *account);
    bench.ResumeTiming();

    const auto sync_start = Clock::now();
    // On the engine's runtime, as the background pass runs it.
    std::promise<Result<MailboxSyncResult>> done;
    asio::co_spawn(
        s.engine.runtime().executor(),
        [&]() -> asio::awaitable<void> {
          done.set_value(co_await desktop::sync_mailbox(*s.state, s.trust, view, SecretText(kPassword), "INBOX",
                                                        kSyncLimit, 1, SyncReach::Newest));
        },
        asio::detached);
    const Result<MailboxSyncResult> synced = done.get_future().get();
    const double sync_s = seconds_since(sync_start);
    if (!synced || synced->stored != kSyncMessages) {
      bench.SkipWithError(synced ? "the catch-up stored too few" : format_mail_error(synced.error()).c_str());
      return;
    }

    if (pairs_only) {
      // The catch-up and mbsync alone, pair after pair.
      static int pair_runs = 0;
      const fs::path work = s.dovecot->directory() / ("mbsync-pair-" + std::to_string(++pair_runs));
      const auto mbsync_start = Clock::now();
      if (!mbsync_pull(work, "alice")) {
        bench.SkipWithError("mbsync failed");
        return;
      }
      record_pair(sync_s, seconds_since(mbsync_start));
      continue;
    }

    const auto commands_start = Clock::now();
    int command_passes = 0;
    for (;;) {
      const auto pass = testing::call(s.engine, "mailbox_sync", {{"accountId", *by_commands}, {"limit", kSyncLimit}});
      if (pass.kind != testing::Answer::Ok) {
        bench.SkipWithError(pass.text.substr(0, 200).c_str());
        return;
      }
      ++command_passes;
      if (pass.value()["stored"].get<int>() == 0) break;
    }
    const double commands_s = seconds_since(commands_start);

    // A new folder per run: removing the last run's Maildir is no part of the figure.
    static int runs = 0;
    const fs::path work = s.dovecot->directory() / ("mbsync-alice-" + std::to_string(++runs));
    const auto mbsync_start = Clock::now();
    if (!mbsync_pull(work, "alice")) {
      bench.SkipWithError("mbsync failed");
      return;
    }
    const double mbsync_s = seconds_since(mbsync_start);
    const auto notmuch_start = Clock::now();
    if (!notmuch_new(work)) {
      bench.SkipWithError("notmuch new failed");
      return;
    }
    const double notmuch_s = seconds_since(notmuch_start);

    // The phases, each on its own.
    std::vector<std::string> raw;
    const auto network_start = Clock::now();
    for (std::uint32_t first = 1; first <= kSyncMessages; first += kSyncLimit) {
      auto batch =
          run<Result<std::vector<imap::FetchedBody>>>([&]() -> asio::awaitable<Result<std::vector<imap::FetchedBody>>> {
            auto session =
                co_await imap::open_imap_session(imap_params_for_account(view, SecretText(kPassword)), s.trust.imap);
            if (!session) co_return std::unexpected(std::move(session.error()));
            (void)co_await imap::select_mailbox(*session, "INBOX");
            auto metadata = co_await imap::fetch_metadata(*session, first, std::nullopt, std::nullopt);
            if (!metadata) co_return std::unexpected(std::move(metadata.error()));
            // The bodies of this pass's UIDs, with the sizes their metadata gave, as a pass asks for them.
            std::erase_if(*metadata, [&](const imap::FetchedMetadata& item) { return item.uid >= first + kSyncLimit; });
            auto bodies = co_await imap::fetch_bodies(*session, std::span<const imap::FetchedMetadata>(*metadata));
            (void)co_await imap::logout(*session);
            co_return bodies;
          });
      if (!batch) {
        bench.SkipWithError("fetch failed");
        return;
      }
      for (auto& body : *batch) raw.push_back(body.body.value_or(""));
    }
    const double network_s = seconds_since(network_start);
    std::vector<mime::ParsedMessage> parsed;
    const auto parse_start = Clock::now();
    for (const std::string& message : raw) {
      benchmark::DoNotOptimize(pgpmime::classify_pgp_mime(pgpmime::as_bytes(message)));
      auto one = mime::parse_message(std::string_view(message));
      if (one) parsed.push_back(std::move(*one));
    }
    const double parse_s = seconds_since(parse_start);
    const store::MailboxRecord other = s.mailbox(*s.add_account(), "INBOX");
    std::vector<RememberedMessage> items;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      items.push_back({static_cast<std::uint32_t>(i + 1), &parsed[i], Flags{}, 1});
    }
    const auto store_start = Clock::now();
    const std::uint32_t stored_again = remember_message_bodies(s.state->messages, other.account_id, other.id, items);
    const double store_s = seconds_since(store_start);
    const double phases = network_s + parse_s + store_s;

    record_pair(sync_s, mbsync_s);
    bench.counters["stored"] = synced->stored;
    bench.counters["passes"] = synced->passes;
    bench.counters["sync_s"] = sync_s;
    bench.counters["per_pass_sessions_s"] = commands_s;
    bench.counters["per_pass_commands"] = command_passes;
    bench.counters["mbsync_s"] = mbsync_s;
    bench.counters["notmuch_new_s"] = notmuch_s;
    bench.counters["ratio_mbsync"] = sync_s / mbsync_s;
    bench.counters["ratio_mbsync_notmuch"] = sync_s / (mbsync_s + notmuch_s);
    bench.counters["network_share"] = network_s / phases;
    bench.counters["parse_share"] = parse_s / phases;
    bench.counters["store_share"] = store_s / phases;
    bench.counters["store_ms_per_msg"] = store_s * 1000.0 / std::max<double>(1, stored_again);
  }
}
// Pairs: LARKSPINE_SYNC_PAIRS (the median of 7 or more is the figure to report), else 1.
int sync_pairs_asked() {
  const char* text = std::getenv("LARKSPINE_SYNC_PAIRS");
  const int asked = text != nullptr ? std::atoi(text) : 0;
  return asked > 0 ? asked : 1;
}
BENCHMARK(BM_SyncEveryMessageVersusMbsync)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(sync_pairs_asked())
    ->UseRealTime();

// The reference of message_get: the same message fetched raw in a fresh
// session (login, select, one UID FETCH of the body, logout) and parsed with
// parse_message; milliseconds, or a negative value on failure.
double raw_fetch_and_parse_ms(std::uint32_t uid) {
  Servers& s = servers();
  const Account view = *load_account(*s.state, s.reader);
  const auto start = Clock::now();
  auto fetched =
      run<Result<std::vector<imap::FetchedBody>>>([&]() -> asio::awaitable<Result<std::vector<imap::FetchedBody>>> {
        auto session =
            co_await imap::open_imap_session(imap_params_for_account(view, SecretText(kPassword)), s.trust.imap);
        if (!session) co_return std::unexpected(std::move(session.error()));
        if (auto selected = co_await imap::select_mailbox(*session, "Sizes"); !selected) {
          co_return std::unexpected(std::move(selected.error()));
        }
        auto bodies = co_await imap::fetch_bodies(*session, std::vector<std::uint32_t>(1, uid));
        (void)co_await imap::logout(*session);
        co_return bodies;
      });
  if (!fetched || fetched->size() != 1 || !fetched->front().body) return -1;
  auto parsed = mime::parse_message(std::string_view(*fetched->front().body));
  if (!parsed) return -1;
  benchmark::DoNotOptimize(parsed);
  return seconds_since(start) * 1000.0;
}

// message_get of one message of range(0) bytes: p50/p95 over the iterations
// and the peak resident set while opening it, beside its reference (a raw
// fetch of the same message plus parse_message) timed in the same iterations.
void BM_MessageGet(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  static const std::vector<std::size_t> kSizes = {10'000, 1'000'000, 20'000'000, 60'000'000};
  const auto index = std::find(kSizes.begin(), kSizes.end(), static_cast<std::size_t>(bench.range(0)));
  const auto uid = static_cast<std::uint32_t>(index - kSizes.begin() + 1);
  std::vector<double> samples;
  std::vector<double> references;
  reset_peak_memory();
  const double base = peak_memory_mib();
  for (auto _ : bench) {
    const auto start = Clock::now();
    const auto opened =
        testing::call(s.engine, "message_get", {{"accountId", s.reader}, {"mailbox", "Sizes"}, {"uid", uid}});
    samples.push_back(seconds_since(start) * 1000.0);
    if (opened.kind != testing::Answer::Ok) {
      bench.SkipWithError(opened.text.substr(0, 200).c_str());
      return;
    }
    bench.PauseTiming();
    const double reference = raw_fetch_and_parse_ms(uid);
    bench.ResumeTiming();
    if (reference < 0) {
      bench.SkipWithError("the raw fetch of the reference failed");
      return;
    }
    references.push_back(reference);
  }
  bench.counters["p50_ms"] = percentile(samples, 0.5);
  bench.counters["p95_ms"] = percentile(samples, 0.95);
  bench.counters["peak_rss_growth_mib"] = peak_memory_mib() - base;
  bench.counters["raw_fetch_parse_p50_ms"] = percentile(references, 0.5);
  bench.counters["ratio_p50"] = percentile(samples, 0.5) / percentile(references, 0.5);
}
BENCHMARK(BM_MessageGet)->Arg(10'000)->Arg(1'000'000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageGet)->Arg(20'000'000)->Arg(60'000'000)->Iterations(5)->Unit(benchmark::kMillisecond);

// 10,000 rows in the stored "Many" (once), for the cached list and
// the local search.
void store_reader_rows() {
  Servers& s = servers();
  const store::MailboxRecord inbox = s.mailbox(s.reader, "Many");
  if (!store::list_by_mailbox(s.state->messages, inbox.id, 1, 0)->empty()) return;
  std::vector<store::MessageRecord> rows;
  for (std::uint32_t uid = 1; uid <= kListMessages; ++uid) {
    store::MessageRecord row;
    row.id = new_uuid_v4();
    row.account_id = inbox.account_id;
    row.mailbox_id = inbox.id;
    row.thread_id = row.id;
    row.remote_uid = uid;
    row.subject = "Message number " + std::to_string(uid);
    row.sender = new_mailbox_address("Sender", "s" + std::to_string(uid), "example.org");
    row.date_received = 1'700'000'000 + uid;
    row.body = store::MessageBody{"The quick brown fox jumps over the lazy dog.", std::nullopt};
    rows.push_back(std::move(row));
  }
  (void)store::upsert_messages(s.state->messages, rows);
}

// messages_list on the 10,000-message "Many": range(0) the limit, range(1) 1
// for the cache's answer (cached_message_summaries on 10,000 stored rows).
void BM_MessagesList(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const auto limit = static_cast<std::uint32_t>(bench.range(0));
  const bool cached = bench.range(1) == 1;
  const store::MailboxRecord inbox = s.mailbox(s.reader, "Many");
  if (cached) store_reader_rows();
  std::vector<double> samples;
  for (auto _ : bench) {
    const auto start = Clock::now();
    std::size_t rows = 0;
    if (cached) {
      auto summaries = cached_message_summaries(s.state->messages, s.state->mailboxes, inbox.account_id, "Many", limit);
      rows = summaries ? summaries->size() : 0;
    } else {
      const auto listed =
          testing::call(s.engine, "messages_list", {{"accountId", s.reader}, {"mailbox", "Many"}, {"limit", limit}});
      rows = listed.kind == testing::Answer::Ok ? listed.value().size() : 0;
    }
    samples.push_back(seconds_since(start) * 1000.0);
    if (rows != limit) {
      bench.SkipWithError("the list is short");
      return;
    }
  }
  bench.counters["p50_ms"] = percentile(samples, 0.5);
  bench.counters["p95_ms"] = percentile(samples, 0.95);
}
BENCHMARK(BM_MessagesList)
    ->Args({50, 0})
    ->Args({500, 0})
    ->Args({50, 1})
    ->Args({500, 1})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// messages_search for "zebra" (100 of 10,000 match): range(0) 0 on the
// server (UID SEARCH TEXT, then the kept span), 1 in the local index (a
// sender filter keeps it local) on the 10,000 stored rows of BM_MessagesList.
void BM_MessagesSearch(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const bool local = bench.range(0) == 1;
  json::Json args = {{"accountId", s.reader}, {"mailbox", "Many"}, {"query", local ? "fox" : "zebra"}, {"limit", 50}};
  if (local) {
    args["filters"] = {{"sender", "Sender"}};
    store_reader_rows();
  }
  std::vector<double> samples;
  for (auto _ : bench) {
    const auto start = Clock::now();
    const auto found = testing::call(s.engine, "messages_search", args);
    samples.push_back(seconds_since(start) * 1000.0);
    if (found.kind != testing::Answer::Ok || found.value().empty()) {
      bench.SkipWithError(("nothing found: " + found.text.substr(0, 200)).c_str());
      return;
    }
  }
  bench.counters["p50_ms"] = percentile(samples, 0.5);
  bench.counters["p95_ms"] = percentile(samples, 0.95);
}
BENCHMARK(BM_MessagesSearch)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

// attachment_get of the 10 MB file: time, peak resident set and the size of
// the JSON answer (the bytes as Base64 text).
void BM_AttachmentGet10MB(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const auto opened =
      testing::call(s.engine, "message_get", {{"accountId", s.reader}, {"mailbox", "Files"}, {"uid", 1}});
  if (opened.kind != testing::Answer::Ok) {
    bench.SkipWithError(opened.text.substr(0, 200).c_str());
    return;
  }
  const json::Json args = {{"accountId", s.reader},
                           {"mailbox", "Files"},
                           {"expectedUidValidity", opened.value()["uid_validity"]},
                           {"uid", 1},
                           {"index", 0}};
  std::size_t answer_bytes = 0;
  reset_peak_memory();
  const double base = peak_memory_mib();
  for (auto _ : bench) {
    const auto got = testing::call(s.engine, "attachment_get", args);
    if (got.kind != testing::Answer::Ok) {
      bench.SkipWithError(got.text.substr(0, 200).c_str());
      return;
    }
    answer_bytes = got.text.size();
  }
  bench.counters["answer_mb"] = static_cast<double>(answer_bytes) / 1e6;
  bench.counters["peak_rss_growth_mib"] = peak_memory_mib() - base;
}
BENCHMARK(BM_AttachmentGet10MB)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace larkspine::mail::desktop
