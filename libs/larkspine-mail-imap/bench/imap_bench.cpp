// Fetch throughput against a local Dovecot and parser cost.
// The fetch benchmarks start their own Dovecot (and run mbsync from isync for
// the reference figure); the parser benchmark needs neither.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dovecot_fixture.hpp"
#include "session_support.hpp"
#include "larkspine/mail/imap/operations.hpp"
#include "larkspine/mail/imap/response.hpp"

namespace larkspine::mail::imap {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBodies = 2000;
constexpr int kMetadata = 10000;
constexpr int kLargeBodies = 64;  // of 1 MiB each

std::string sample_message(int n, std::size_t body_bytes) {
  std::string message = "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
                        "@example.org>\r\nTo: r@example.org\r\nSubject: Message number " + std::to_string(n) +
                        "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(n) +
                        "@example.org>\r\n\r\n";
  while (message.size() < body_bytes) message += "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  return message;
}

// One Dovecot for the whole run: "bodies" holds 2,000 messages of ~4 KiB, "large" 64 of 1 MiB,
// "meta" 10,000 small ones, "big" one message of 64 MiB.
testing::DovecotFixture& server() {
  static std::unique_ptr<testing::DovecotFixture> instance = [] {
    auto fixture = std::make_unique<testing::DovecotFixture>(std::vector<testing::DovecotUser>{
        {"bodies", "bodies-pw"}, {"meta", "meta-pw"}, {"big", "big-pw"}, {"large", "large-pw"}});
    for (int i = 1; i <= kLargeBodies; ++i) fixture->deliver("large", "INBOX", sample_message(i, 1024 * 1024));
    for (int i = 1; i <= kBodies; ++i) fixture->deliver("bodies", "INBOX", sample_message(i, 4096));
    for (int i = 1; i <= kMetadata; ++i) fixture->deliver("meta", "INBOX", sample_message(i, 600));
    std::string big = sample_message(0, kMaxMessageBytes - 64);
    big.resize(kMaxMessageBytes, 'x');
    fixture->deliver("big", "INBOX", big);
    return fixture;
  }();
  return *instance;
}

ImapSessionConfig config_for(const std::string& user) {
  auto config = testing::loopback_config(server().plain_port());
  config.username = user;
  config.operation_timeout = std::chrono::seconds(120);
  return config;
}

// Runs `body` in a fresh session of `user`; false when the login failed.
bool in_session(const std::string& user, std::function<asio::awaitable<void>(ImapSession&)> body) {
  return !testing::with_session(config_for(user), testing::password(user + "-pw"), std::move(body));
}

// Every body of the user's INBOX in one pipelined batch.
std::size_t fetch_every_body_batched(const std::string& user) {
  std::size_t bytes = 0;
  in_session(user, [&](ImapSession& s) -> asio::awaitable<void> {
    auto status = co_await select_mailbox(s, "INBOX");
    if (!status) co_return;
    std::vector<std::uint32_t> uids;
    for (std::uint32_t uid = 1; uid < status->uid_next; ++uid) uids.push_back(uid);
    auto bodies = co_await fetch_bodies(s, std::move(uids));
    if (bodies) {
      for (const FetchedBody& fetched : *bodies) bytes += fetched.body ? fetched.body->size() : 0;
    }
    co_await logout(s);
  });
  return bytes;
}

std::size_t fetch_every_body(const std::string& user = "bodies") {
  std::size_t bytes = 0;
  in_session(user, [&](ImapSession& s) -> asio::awaitable<void> {
    auto status = co_await select_mailbox(s, "INBOX");
    if (!status) co_return;
    for (std::uint32_t uid = 1; uid < status->uid_next; ++uid) {
      auto body = co_await fetch_body(s, uid);
      if (body) bytes += body->size();
    }
    co_await logout(s);
  });
  return bytes;
}

// mbsync pulling the same mailbox into an empty Maildir.
bool mbsync_pull(const fs::path& work, const std::string& user = "bodies") {
  fs::remove_all(work / "local");
  fs::create_directories(work / "local");
  std::ofstream rc(work / "mbsyncrc");
  // No fsync per message, so the reference measures the protocol work as ours does.
  rc << "FSync no\n\nIMAPAccount bench\nHost 127.0.0.1\nPort " << server().plain_port() << "\nUser " << user
     << "\nPass " << user << "-pw\nSSLType None\nAuthMechs LOGIN\n\n"
     << "IMAPStore remote\nAccount bench\n\n"
     << "MaildirStore local\nPath " << (work / "local").string() << "/\nInbox " << (work / "local" / "INBOX").string()
     << "\n\nChannel pull\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n";
  rc.close();
  const std::string command = "mbsync -q -c " + (work / "mbsyncrc").string() + " pull >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// One body at a time (fetch_body), the pipelined batch (fetch_bodies) and
// mbsync in the same run. range(0): 0 for 2,000 bodies of 4 KiB, 1 for 64 of 1 MiB.
void BM_FetchEveryBodyVersusMbsync(benchmark::State& state) {
  server();
  const std::string user = state.range(0) == 0 ? "bodies" : "large";
  const fs::path work = server().directory() / ("mbsync-" + user);
  double sequential = 0;
  double batched = 0;
  double reference = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bytes = fetch_every_body(user);
    const auto after_sequential = Clock::now();
    const std::size_t batched_bytes = fetch_every_body_batched(user);
    const auto after_batched = Clock::now();
    if (!mbsync_pull(work, user)) {
      state.SkipWithError("mbsync failed");
      return;
    }
    const auto end = Clock::now();
    if (batched_bytes != bytes) {
      state.SkipWithError("the batch fetched other bytes");
      return;
    }
    sequential += std::chrono::duration<double>(after_sequential - start).count();
    batched += std::chrono::duration<double>(after_batched - after_sequential).count();
    reference += std::chrono::duration<double>(end - after_batched).count();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["sequential_s"] = sequential / runs;
  state.counters["batched_s"] = batched / runs;
  state.counters["mbsync_s"] = reference / runs;
  state.counters["ratio"] = sequential / reference;
  state.counters["batched_ratio"] = batched / reference;
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FetchEveryBodyVersusMbsync)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference for the metadata fetch: a bare client on a plain socket that
// logs in, selects and sends the same one `UID FETCH 1:*` command, reading the
// answer without parsing it. Returns the bytes read, 0 on failure.
std::size_t raw_metadata_fetch(const std::string& user) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server().plain_port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t total = 0;
  std::string pending;
  // Reads until a line starting with `tag` followed by a space has arrived.
  auto read_until_tagged = [&](const std::string& tag) {
    const std::string line_start = "\n" + tag + " ";
    char buffer[1 << 16];
    for (;;) {
      if (pending.find(line_start) != std::string::npos) {
        pending = "\n";  // the next answer starts a line
        return true;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      total += static_cast<std::size_t>(n);
      // Only the tail can hold the start of the tagged line.
      if (pending.size() > 64) pending.erase(0, pending.size() - 64);
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  };
  auto send = [&](const std::string& line) {
    return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  pending = "\n";
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  read_until_tagged("*") && send("a LOGIN " + user + " " + user + "-pw\r\n") &&
                  read_until_tagged("a") && send("b SELECT INBOX\r\n") && read_until_tagged("b") &&
                  send("c UID FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER] MODSEQ)\r\n") &&
                  read_until_tagged("c") && send("d LOGOUT\r\n") && read_until_tagged("d");
  ::close(fd);
  return ok ? total : 0;
}

// The library's metadata fetch of 10,000 messages against the bare one-command
// fetch of the same items, each a whole session, in the same run.
void BM_MetadataFetch10000(benchmark::State& state) {
  server();
  std::size_t items = 0;
  double raw_seconds = 0;
  double library_seconds = 0;
  for (auto _ : state) {
    const auto library_start = Clock::now();
    in_session("meta", [&](ImapSession& s) -> asio::awaitable<void> {
      co_await select_mailbox(s, "INBOX");
      auto metadata = co_await fetch_metadata(s, 1, std::nullopt, std::nullopt);
      items = metadata ? metadata->size() : 0;
      co_await logout(s);
    });
    library_seconds += std::chrono::duration<double>(Clock::now() - library_start).count();
    state.PauseTiming();
    const auto start = Clock::now();
    if (raw_metadata_fetch("meta") == 0) {
      state.SkipWithError("the bare metadata fetch failed");
      return;
    }
    raw_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    state.ResumeTiming();
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["raw_ms"] = raw_seconds * 1000.0 / static_cast<double>(state.iterations());
  state.counters["ratio_to_raw"] = library_seconds / raw_seconds;
}
BENCHMARK(BM_MetadataFetch10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BodyFetch64MiB(benchmark::State& state) {
  server();
  std::size_t bytes = 0;
  for (auto _ : state) {
    in_session("big", [&](ImapSession& s) -> asio::awaitable<void> {
      co_await select_mailbox(s, "INBOX");
      auto body = co_await fetch_body(s, 1);
      bytes = body ? body->size() : 0;
      co_await logout(s);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_BodyFetch64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The catch-up of a mailbox as a sync fetches it, over implicit TLS: 5,000
// messages of ~4 KiB in ten sessions of 500, each selecting, fetching the
// metadata of every UID from its first up and the bodies of its 500, against
// mbsync pulling the same mailbox over TLS in the same run. Its own Dovecot,
// so the figure does not wait for the other mailboxes to be filled.
constexpr int kSyncMessages = 5000;
constexpr std::uint32_t kSyncLimit = 500;

testing::DovecotFixture& sync_server() {
  static std::unique_ptr<testing::DovecotFixture> instance = [] {
    auto fixture = std::make_unique<testing::DovecotFixture>(std::vector<testing::DovecotUser>{{"sync", "sync-pw"}});
    for (int i = 1; i <= kSyncMessages; ++i) fixture->deliver("sync", "INBOX", sample_message(i, 4096));
    return fixture;
  }();
  return *instance;
}

bool mbsync_pull_tls(const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work / "local");
  std::ofstream(work / "ca.pem") << sync_server().ca_pem();
  std::ofstream rc(work / "mbsyncrc");
  rc << "FSync no\n\nIMAPAccount bench\nHost localhost\nPort " << sync_server().tls_port()
     << "\nUser sync\nPass sync-pw\nSSLType IMAPS\nCertificateFile " << (work / "ca.pem").string()
     << "\nAuthMechs LOGIN\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << (work / "local").string()
     << "/\nInbox " << (work / "local" / "INBOX").string()
     << "\n\nChannel pull\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n";
  rc.close();
  const std::string command = "mbsync -q -c " + (work / "mbsyncrc").string() + " pull >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

void BM_SyncFetchOverTlsVersusMbsync(benchmark::State& state) {
  testing::DovecotFixture& fixture = sync_server();
  if (!fixture.running()) {
    state.SkipWithError(fixture.error().c_str());
    return;
  }
  ImapSessionConfig config;
  config.host = "127.0.0.1";
  config.username = "sync";
  const bool tls = state.range(0) == 0;
  config.port = tls ? fixture.tls_port() : fixture.plain_port();
  config.tls_mode = tls ? TlsMode::Implicit : TlsMode::PlaintextLocalhostOnly;
  config.trust = fixture.trust();
  config.operation_timeout = std::chrono::seconds(120);
  double login_s = 0;
  double metadata_s = 0;
  double bodies_s = 0;
  double network_s = 0;
  double mbsync_s = 0;
  std::size_t bytes = 0;
  std::size_t headers = 0;
  for (auto _ : state) {
    bytes = 0;
    headers = 0;
    const auto start = Clock::now();
    for (std::uint32_t first = 1; first <= kSyncMessages; first += kSyncLimit) {
      const auto session_start = Clock::now();
      (void)testing::with_session(config, testing::password("sync-pw"), [&](ImapSession& s) -> asio::awaitable<void> {
        co_await select_mailbox(s, "INBOX");
        const auto metadata_start = Clock::now();
        login_s += std::chrono::duration<double>(metadata_start - session_start).count();
        auto metadata = co_await fetch_metadata(s, first, std::nullopt, std::nullopt);
        const auto bodies_start = Clock::now();
        metadata_s += std::chrono::duration<double>(bodies_start - metadata_start).count();
        if (metadata) headers += metadata->size();
        std::vector<std::uint32_t> uids;
        for (std::uint32_t uid = first; uid < first + kSyncLimit; ++uid) uids.push_back(uid);
        auto bodies = co_await fetch_bodies(s, std::move(uids));
        bodies_s += std::chrono::duration<double>(Clock::now() - bodies_start).count();
        if (bodies) {
          for (const FetchedBody& fetched : *bodies) bytes += fetched.body ? fetched.body->size() : 0;
        }
        co_await logout(s);
      });
    }
    const auto after_network = Clock::now();
    if (!mbsync_pull_tls(fixture.directory() / "mbsync-sync")) {
      state.SkipWithError("mbsync failed");
      return;
    }
    network_s += std::chrono::duration<double>(after_network - start).count();
    mbsync_s += std::chrono::duration<double>(Clock::now() - after_network).count();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["network_s"] = network_s / runs;
  state.counters["login_select_s"] = login_s / runs;
  state.counters["metadata_s"] = metadata_s / runs;
  state.counters["bodies_s"] = bodies_s / runs;
  state.counters["mbsync_s"] = mbsync_s / runs;
  state.counters["ratio_mbsync"] = network_s / mbsync_s;
  state.counters["headers"] = static_cast<double>(headers);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SyncFetchOverTlsVersusMbsync)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseFetchLines10000(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 10000; ++i) {
    const std::string header = sample_message(i, 0);
    lines.push_back("* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) +
                    " FLAGS (\\Seen $Label1) RFC822.SIZE 4096 INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" "
                    "MODSEQ (" +
                    std::to_string(1000 + i) + ") BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header +
                    ")\r\n");
  }
  std::size_t parsed = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto response = parse_response(line);
      parsed += response.has_value();
      benchmark::DoNotOptimize(response);
    }
  }
  state.counters["responses"] = benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseFetchLines10000)->Unit(benchmark::kMillisecond);
// One pass, for an instruction count that does not depend on the iteration count:
//   valgrind --tool=callgrind --toggle-collect='*parse_response*' bench_larkspine-mail-imap
//     --benchmark_filter=ParseFetchLines10000/iterations:1
BENCHMARK(BM_ParseFetchLines10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace larkspine::mail::imap
