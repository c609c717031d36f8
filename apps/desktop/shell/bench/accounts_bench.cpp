// Adding an account and listing its folders against the real servers:
// Dovecot and aiosmtpd on loopback, both over implicit TLS, the real keyring
// and the SQLCipher file. Run the binary under tests/support/run-with-keyring.sh.
//
// account_add is timed whole (through the registry) and by its parts: the
// IMAP check, the SMTP check, the keychain write and the row insert.
// mailboxes_list is timed with 500 folders live, from the cache (a plain
// cache read, and the command with the server stopped), and the cache write
// of a listing folder by folder (a transaction each) is set against the
// whole listing in one transaction, as the command writes it.

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>
#include <larkspine/mail/store/accounts.hpp>
#include <larkspine/mail/store/mailboxes.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "bench_servers.hpp"
#include "bench_support.hpp"
#include "engine_support.hpp"
#include "imap_ops/server_checks.hpp"

namespace larkspine::mail::desktop {
namespace {

constexpr int kFolders = 500;
constexpr std::string_view kPassword = "correct horse";

// The servers, the app state and one account whose folders are listed.
struct Servers : bench_support::LocalServers {
  std::string listed_account;  // holds the 500 folders

  Servers() : LocalServers({{"alice", std::string(kPassword)}}) {
    if (!error.empty()) return;
    for (int i = 0; i < kFolders - 6; ++i) (void)dovecot->create_mailbox("alice", "Folder" + std::to_string(i));
    const auto added = testing::call(engine, "account_add", setup());
    if (added.kind != testing::Answer::Ok) {
      error = added.text;
      return;
    }
    listed_account = added.value()["id"].get<std::string>();
    // The first listing stores the folders; the timed ones find them stored.
    (void)testing::call(engine, "mailboxes_list", {{"accountId", listed_account}});
  }

  [[nodiscard]] json::Json setup() const {
    return testing::local_account_args("alice", dovecot->tls_port(), smtp->port(), kPassword, "Alice");
  }
  [[nodiscard]] Account view() const { return *load_account(*state, listed_account); }
};

Servers& servers() {
  static Servers instance;
  return instance;
}

bool ready(benchmark::State& bench) { return bench_support::servers_ready(bench, servers().error); }

using bench_support::run;

void BM_AccountAdd(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  for (auto _ : bench) {
    const auto added = testing::call(s.engine, "account_add", s.setup());
    bench.PauseTiming();
    if (added.kind != testing::Answer::Ok) {
      bench.SkipWithError(added.text.c_str());
      break;
    }
    (void)testing::call(s.engine, "account_remove", {{"accountId", added.value()["id"]}});
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_AccountAdd)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_AccountAdd_ImapCheck(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const auto login = imap_params_for_account(s.view(), SecretText(kPassword));
  for (auto _ : bench) {
    auto checked = run<Result<void>>([&] { return imap_ops::check_imap_login(login, s.trust.imap); });
    if (!checked) bench.SkipWithError("IMAP check failed");
  }
}
BENCHMARK(BM_AccountAdd_ImapCheck)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_AccountAdd_SmtpCheck(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const auto login = smtp_params_for_account(s.view(), SecretText(kPassword));
  for (auto _ : bench) {
    auto checked = run<Result<void>>([&] { return imap_ops::check_smtp_login(login, s.trust.smtp); });
    if (!checked) bench.SkipWithError("SMTP check failed");
  }
}
BENCHMARK(BM_AccountAdd_SmtpCheck)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_AccountAdd_KeychainWrite(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  for (auto _ : bench) {
    const std::string name = new_uuid_v4().to_string();
    if (!set_keychain_secret(*s.state->keychain, name, kPassword)) bench.SkipWithError("keychain write failed");
    bench.PauseTiming();
    delete_keychain_secret(*s.state->keychain, name);
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_AccountAdd_KeychainWrite)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_AccountAdd_Insert(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const Account view = s.view();
  for (auto _ : bench) {
    const Uuid id = new_uuid_v4();
    store::LegacyAccountV1 fields{id.to_string(), view.display_name, view.email_address, view.imap.host, view.imap.port,
                                  view.imap.tls,  view.smtp.host,    view.smtp.port,     view.smtp.tls,  view.username};
    auto record = store::account_from_legacy(std::move(fields), 1);
    Result<void> inserted = record ? Result<void>{} : std::unexpected(record.error());
    if (inserted) {
      store::LockedConnection conn = s.state->accounts.db->lock();
      inserted = store::insert_account(s.state->accounts, conn, *record);
    }
    bench.PauseTiming();
    if (!inserted) bench.SkipWithError("insert failed");
    (void)store::delete_account(s.state->accounts, id);
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_AccountAdd_Insert)->Unit(benchmark::kMillisecond)->Iterations(50);

// Live, a new account: 500 row inserts in one transaction.
void BM_MailboxesList_FirstListing500(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  for (auto _ : bench) {
    bench.PauseTiming();
    const auto added = testing::call(s.engine, "account_add", s.setup());
    if (added.kind != testing::Answer::Ok) {
      bench.SkipWithError(added.text.c_str());
      break;
    }
    const json::Json id = added.value()["id"];
    bench.ResumeTiming();
    const auto listed = testing::call(s.engine, "mailboxes_list", {{"accountId", id}});
    bench.PauseTiming();
    if (listed.kind != testing::Answer::Ok || listed.value().size() != kFolders) {
      bench.SkipWithError(listed.text.substr(0, 200).c_str());
      break;
    }
    (void)testing::call(s.engine, "account_remove", {{"accountId", id}});
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_MailboxesList_FirstListing500)->Unit(benchmark::kMillisecond)->Iterations(5);

// Live, every folder already stored: 500 row updates in one transaction.
void BM_MailboxesList_Live500(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  for (auto _ : bench) {
    const auto listed = testing::call(s.engine, "mailboxes_list", {{"accountId", s.listed_account}});
    if (listed.kind != testing::Answer::Ok || listed.value().size() != kFolders) {
      bench.SkipWithError(listed.text.substr(0, 200).c_str());
      break;
    }
  }
}
BENCHMARK(BM_MailboxesList_Live500)->Unit(benchmark::kMillisecond)->Iterations(10);

// The server's LIST alone, without the store writes.
void BM_MailboxesList_ServerListOnly500(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const auto login = imap_params_for_account(s.view(), SecretText(kPassword));
  for (auto _ : bench) {
    auto listed =
        run<Result<std::vector<imap::ImapListEntry>>>([&] { return imap_ops::list_mailboxes(login, s.trust.imap); });
    if (!listed || listed->size() != kFolders) bench.SkipWithError("LIST failed");
  }
}
BENCHMARK(BM_MailboxesList_ServerListOnly500)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MailboxesList_CacheRead500(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const Uuid account = *parse_account_id(s.listed_account);
  for (auto _ : bench) {
    auto cached = cached_mailbox_list(s.state->mailboxes, account);
    if (!cached || cached->size() != kFolders) bench.SkipWithError("cache read failed");
  }
}
BENCHMARK(BM_MailboxesList_CacheRead500)->Unit(benchmark::kMillisecond)->Iterations(20);

// The commit cost the listing pays: the same 500 one-row updates committed
// one by one (as the listing does) or in one transaction. The difference is
// what one transaction for the whole list would save. The value changes each
// time: SQLite writes nothing for an update that leaves a row as it was.
void commit_rows(benchmark::State& bench, bool one_transaction) {
  if (!ready(bench)) return;
  Servers& s = servers();
  auto rows = store::list_account_mailboxes(s.state->mailboxes, *parse_account_id(s.listed_account));
  if (!rows || rows->size() != kFolders) {
    bench.SkipWithError("no stored folders");
    return;
  }
  for (auto _ : bench) {
    store::LockedConnection conn = s.state->mailboxes.db->lock();
    sqlite3* db = conn.get();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "UPDATE mailboxes SET updated_at = updated_at + 1 WHERE id = ?1", -1, &stmt, nullptr);
    const char* sync = "";
    {
      sqlite3_stmt* pragma = nullptr;
      sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &pragma, nullptr);
      if (sqlite3_step(pragma) == SQLITE_ROW) sync = sqlite3_column_int(pragma, 0) >= 2 ? "full" : "normal-or-off";
      sqlite3_finalize(pragma);
    }
    bench.SetLabel(std::string("synchronous=") + sync);
    if (one_transaction) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const store::MailboxRecord& row : *rows) {
      if (!one_transaction) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      const std::string id = row.id.to_string();
      sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE || sqlite3_changes(db) != 1) bench.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(stmt);
      if (!one_transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (one_transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(stmt);
  }
}
// The cache write of a 500-folder listing: folder by folder, a transaction
// each (remember_mailbox), or the whole listing in one transaction with a
// savepoint per folder (as mailboxes_list writes it).
void remember_rows(benchmark::State& bench, bool one_transaction) {
  if (!ready(bench)) return;
  Servers& s = servers();
  const Uuid account = *parse_account_id(s.listed_account);
  auto entries = cached_mailbox_list(s.state->mailboxes, account);
  if (!entries || entries->size() != kFolders) {
    bench.SkipWithError("no stored folders");
    return;
  }
  std::int64_t now = 1'800'000'000;
  for (auto _ : bench) {
    ++now;
    std::size_t failed = 0;
    if (one_transaction) {
      std::vector<store::MailboxRecord> records;
      for (const MailboxEntry& entry : *entries) {
        store::MailboxRecord record;
        record.id = new_uuid_v4();
        record.account_id = account;
        record.remote_identifier = entry.name;
        record.display_name = entry.name;
        record.special_use = entry.special_use;
        record.created_at = now;
        record.updated_at = now;
        records.push_back(std::move(record));
      }
      for (const auto& written : store::remember_listed_mailboxes(s.state->mailboxes, records)) failed += !written;
    } else {
      for (const MailboxEntry& entry : *entries) {
        failed += !remember_mailbox(s.state->mailboxes, account, entry, now);
      }
    }
    if (failed != 0) bench.SkipWithError("a folder write failed");
  }
}
void BM_MailboxCache_RememberEachFolder500(benchmark::State& bench) { remember_rows(bench, false); }
void BM_MailboxCache_RememberListing500(benchmark::State& bench) { remember_rows(bench, true); }
BENCHMARK(BM_MailboxCache_RememberEachFolder500)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MailboxCache_RememberListing500)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MailboxRows_CommitPerFolder500(benchmark::State& bench) { commit_rows(bench, false); }
void BM_MailboxRows_OneTransaction500(benchmark::State& bench) { commit_rows(bench, true); }
BENCHMARK(BM_MailboxRows_CommitPerFolder500)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_MailboxRows_OneTransaction500)->Unit(benchmark::kMillisecond)->Iterations(10);

// Last: stops the server, so the command answers from the cache.
void BM_MailboxesList_ServerDown500(benchmark::State& bench) {
  if (!ready(bench)) return;
  Servers& s = servers();
  s.dovecot->stop_server();
  for (auto _ : bench) {
    const auto listed = testing::call(s.engine, "mailboxes_list", {{"accountId", s.listed_account}});
    if (listed.kind != testing::Answer::Ok || listed.value().size() != kFolders) {
      bench.SkipWithError(listed.text.substr(0, 200).c_str());
      break;
    }
  }
}
BENCHMARK(BM_MailboxesList_ServerDown500)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace larkspine::mail::desktop
