// Store benchmarks on a real SQLCipher file in a temporary directory:
//  - sealed upsert of 10,000 realistic messages against a plain INSERT of the
//    same plaintext columns into the same database (ratio counter);
//  - sealed upsert, one message per transaction and in batches, against the
//    same schema, statements and batching on SQLite built without a codec
//    (loaded from its own module so that its symbols stay apart), with the
//    mlock calls per message that memory security costs;
//  - local search p50/p95 for two-term queries at 10,000 and 100,000 messages;
//  - the same at 100,000 messages by page cache size, before and after the
//    index is merged, and how long a merge keeps the database from a command;
//    beside notmuch in-process on the same messages (notmuch_search.py);
//  - listing 50 messages of a 10,000-message mailbox;
//  - the outbox writes of a direct send (its row and message queued, two
//    submission steps, the row withdrawn) for a 27 MB message at 10,000
//    messages: the time, CPU time and bytes written of each, and a search
//    read warm and right after each write, with the pages it did not find in
//    the page cache (the writes leave the cache as it was: none).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <span>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "larkspine/mail/store/accounts.hpp"
#include "larkspine/mail/store/db.hpp"
#include "larkspine/mail/store/handles.hpp"
#include "larkspine/mail/store/mailboxes.hpp"
#include "larkspine/mail/store/messages.hpp"
#include "larkspine/mail/store/outbox.hpp"
#include "larkspine/mail/store/search.hpp"
#include "search/settings.hpp"
#include "sql/schema.hpp"
#include "sql/statement.hpp"

// The link wraps mlock and munlock (SQLCipher's memory security) to count them.
extern "C" {
// With the linker's wrap option, calls to mlock land in __wrap_mlock, and __real_mlock names the C
// library's function. The names must keep these prefixes for the link to pair them.
int __real_mlock(const void* address, std::size_t length);
int __real_munlock(const void* address, std::size_t length);
// A running total that is not reset: a benchmark reads it before and after the measured part and
// takes the difference. Relaxed order is enough, because no other data is published through it.
std::atomic<std::uint64_t> g_mlock_calls{0};
int __wrap_mlock(const void* address, std::size_t length) {
  g_mlock_calls.fetch_add(1, std::memory_order_relaxed);
  return __real_mlock(address, length);
}
// Passed through uncounted; the figure reported is for mlock calls.
int __wrap_munlock(const void* address, std::size_t length) { return __real_munlock(address, length); }
}

namespace {

using namespace larkspine::mail;
using namespace larkspine::mail::store;
using Clock = std::chrono::steady_clock;

// Owns a fresh directory and deletes it with its content on destruction. Declare it before
// whatever keeps files open in it, so that those objects are destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place and creates the directory, so the pattern has to be a
    // writable string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "larkspine-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal, which would end the
    // process if it left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A vocabulary with a skewed (Zipf-like) use, so that some words are common and most are rare.
class Corpus {
 public:
  // The seed feeds the random draws alone; the vocabulary is the same for all seeds. Two corpora
  // with one seed, asked in the same order, give the same texts, which the notmuch comparison
  // relies on.
  explicit Corpus(std::uint32_t seed) : rng_(seed) {
    const char* syllables[] = {"ka",  "lo", "mer", "tin", "sa",  "ven", "dor", "ri",  "pel", "qua",
                               "zan", "bo", "fi",  "gra", "hul", "jen", "ost", "wir", "ux",  "ny"};
    for (int i = 0; i < 6000; ++i) {
      std::string word;
      // Two to four syllables, picked by mixing i with the position. For i = 25, n is 3 and v runs
      // 25, 4, 10, which picks "ven", "sa" and "zan"; with the suffix 25 % 97 the word is
      // "vensazan25".
      int n = 2 + i % 3;
      int v = i;
      for (int s = 0; s < n; ++s) {
        word += syllables[v % 20];
        v = v / 20 + s * 7 + 3;
      }
      words_.push_back(word + std::to_string(i % 97));
    }
  }
  const std::string& word() {
    // Inverse-power pick: low indexes are frequent.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Cubing a uniform number pushes it towards 0. A draw of 0.5 becomes 0.125 and picks index 749
    // of 5999, so about half of all picks fall on the first 750 words.
    const double x = std::pow(u(rng_), 3.0);
    return words_[static_cast<std::size_t>(x * static_cast<double>(words_.size() - 1))];
  }
  // Steps through indexes 200 to 1699 without a random draw, so it does not disturb the text
  // sequence. i = 0 gives word 200, i = 1 word 237; as 37 and 1500 share no factor, a word comes
  // back only after 1500 steps.
  const std::string& mid_frequency_word(std::size_t i) { return words_[200 + (i * 37) % 1500]; }
  std::string text(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 16);
    while (out.size() < bytes) {
      out += word();
      out += (out.size() % 11 == 0) ? ". " : " ";
    }
    // The last word usually runs past the wanted length; cutting it gives exactly `bytes`
    // characters, perhaps with a partial word at the end.
    out.resize(bytes);
    return out;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
};

// A fixed key, so that runs are alike. The cast keeps the low eight bits: i = 19 gives 252, i = 20
// gives 265 and is stored as 9.
std::array<std::uint8_t, 32> master_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return key;
}

// A new database with one account and one inbox, ready for messages. Member order matters: dir
// comes first and is therefore destroyed last, after the stores and the database reference have
// been released.
struct Fixture {
  TempDir dir;
  std::array<std::uint8_t, 32> master = master_key();
  DatabaseRef db;
  std::optional<AccountsStore> accounts;
  std::optional<MailboxesStore> mailboxes;
  std::optional<MessagesStore> messages;
  Uuid account;
  Uuid mailbox;

  Fixture() {
    db = *open_database(dir.path(), larkspine::crypto::KeyView(master));
    accounts.emplace(new_accounts_store(db, larkspine::crypto::KeyView(master)));
    mailboxes.emplace(new_mailboxes_store(db, larkspine::crypto::KeyView(master)));
    messages.emplace(new_messages_store(db, larkspine::crypto::KeyView(master)));
    // The same UUID goes into the account row as text and into the mailbox and message records,
    // which ties them together.
    account = new_uuid_v4();
    LegacyAccountV1 legacy{account.to_string(),
                           "Bench",
                           "bench@example.org",
                           "imap.example.org",
                           993,
                           TlsMode::Implicit,
                           "smtp.example.org",
                           465,
                           TlsMode::Implicit,
                           "bench"};
    (void)insert_legacy_accounts(*accounts, {legacy}, 1);
    MailboxRecord box;
    box.id = new_uuid_v4();
    box.account_id = account;
    box.remote_identifier = "INBOX";
    box.display_name = "Inbox";
    box.special_use = SpecialUse::Inbox;
    (void)upsert_mailbox(*mailboxes, box);
    // Read back by remote name instead of copied from box, so the messages carry the id under
    // which the store holds the mailbox.
    mailbox = (*find_mailbox_by_remote_name(*mailboxes, account, "INBOX"))->id;
  }

  void exec(std::string_view sql) {
    LockedConnection conn = db->lock();
    (void)exec_batch(conn.get(), sql);
  }
};

// Apart from the random UUIDs, the record follows from the corpus state and the uid. Adding,
// removing or reordering a corpus draw changes this message and all later ones, for populate and
// the notmuch files alike.
MessageRecord realistic_message(Corpus& corpus, const Uuid& account, const Uuid& mailbox, std::uint32_t uid) {
  MessageRecord record;
  record.id = new_uuid_v4();
  record.account_id = account;
  record.mailbox_id = mailbox;
  record.remote_uid = uid;
  record.message_id_header = "<" + std::to_string(uid) + "." + corpus.word() + "@mail.example.org>";
  record.thread_id = new_uuid_v4();
  record.subject = corpus.text(48);
  record.sender = new_mailbox_address(corpus.word() + " " + corpus.word(), corpus.word(), "example.com");
  record.recipients.to = {new_mailbox_address(std::nullopt, "bench", "example.org"),
                          new_mailbox_address(corpus.word(), corpus.word(), "example.net")};
  record.recipients.cc = {new_mailbox_address(std::nullopt, corpus.word(), "example.net")};
  record.references = {"<ref." + corpus.word() + "@mail.example.org>"};
  // Messages lie one minute apart, so a higher uid is a newer message and "the 50 newest" has no
  // ties. uid 1 gets 1,600,000,060.
  record.date_received = 1'600'000'000 + uid * 60;
  record.date_sent = record.date_received - 5;
  record.flags.seen = uid % 3 == 0;
  // A made-up size from 6000 to 6999, not the length of the 4096-character body below.
  record.size_bytes = 6000 + uid % 1000;
  record.body_state = BodyState::Downloaded;
  record.body = MessageBody{corpus.text(4096), std::nullopt};
  record.created_at = record.date_received;
  record.updated_at = record.date_received;
  return record;
}

// Stores uids 1 to count in batches of up to 500. The second half of the flush condition writes
// the remainder: 1,200 messages go out as 500, 500 and 200.
void populate(Fixture& fixture, std::size_t count, std::uint32_t seed) {
  Corpus corpus(seed);
  // Population speed is not what is measured here: skip the per-commit sync.
  fixture.exec("PRAGMA synchronous = OFF;");
  std::vector<MessageRecord> batch;
  for (std::size_t i = 0; i < count; ++i) {
    batch.push_back(realistic_message(corpus, fixture.account, fixture.mailbox, static_cast<std::uint32_t>(i + 1)));
    if (batch.size() == 500 || i + 1 == count) {
      (void)upsert_messages(*fixture.messages, batch);
      batch.clear();
    }
  }
  // Back to full sync, so that writes a benchmark measures after this pay for reaching the disk.
  fixture.exec("PRAGMA synchronous = FULL;");
}

// Takes a copy, so sorting leaves the caller's samples in their order. The index is rounded down:
// 300 samples at 0.95 give 284.05, hence the 285th smallest. At least one sample is needed, since
// size() - 1 wraps round on an empty vector.
double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[index];
}

double elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The process's CPU time in microseconds: beside the elapsed time, it tells
// the work apart from the waits for the disk.
double cpu_us() {
  // This clock adds up all threads of the process, so background threads count as well and the
  // result can exceed the elapsed time.
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Sealed upsert against a plain INSERT of the same plaintext columns, one
// transaction per message each, in the same database and run.
void BM_SealedUpsertVersusPlainInsert(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool synced = state.range(1) != 0;
  for (auto _ : state) {
    // Building the database and the records is kept out of the framework's time. The counters use
    // their own clocks, because the framework's figure spans both insert loops.
    state.PauseTiming();
    Fixture fixture;
    // 0: without the per-commit sync, to show the CPU cost apart from the disk.
    if (!synced) fixture.exec("PRAGMA synchronous = OFF;");
    // The plain table sits in the same database file as the store's tables, so page encryption and
    // the sync setting apply to both sides. It has no index beyond its primary key.
    fixture.exec(
        "CREATE TABLE plain_messages (id TEXT PRIMARY KEY NOT NULL, account_id TEXT NOT NULL, mailbox_id TEXT NOT "
        "NULL, remote_uid INTEGER, message_id_header TEXT, thread_id TEXT NOT NULL, subject TEXT, sender TEXT, "
        "recipients TEXT, reply_to TEXT, references_list TEXT, date_received INTEGER NOT NULL, date_sent INTEGER, "
        "flags TEXT NOT NULL, size_bytes INTEGER NOT NULL, body TEXT, created_at INTEGER NOT NULL, updated_at "
        "INTEGER NOT NULL);");
    Corpus corpus(42);
    std::vector<MessageRecord> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      records.push_back(realistic_message(corpus, fixture.account, fixture.mailbox, static_cast<std::uint32_t>(i + 1)));
    }
    state.ResumeTiming();

    const auto sealed_start = Clock::now();
    // DoNotOptimize uses the result, so that the compiler cannot drop work whose outcome nobody
    // reads.
    for (const auto& record : records) benchmark::DoNotOptimize(upsert_message(*fixture.messages, record));
    const double sealed_us = elapsed_us(sealed_start);

    const auto plain_start = Clock::now();
    for (const auto& record : records) {
      // The lock and the prepare are inside the loop and belong to the measured cost of a plain
      // insert.
      LockedConnection conn = fixture.db->lock();
      auto stmt = Statement::prepare(
          conn.get(),
          "INSERT INTO plain_messages (id, account_id, mailbox_id, remote_uid, message_id_header, thread_id, subject, "
          "sender, recipients, reply_to, references_list, date_received, date_sent, flags, size_bytes, body, "
          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
          "?17, ?18)");
      (void)stmt->bind_text(1, record.id.to_string());
      (void)stmt->bind_text(2, record.account_id.to_string());
      (void)stmt->bind_text(3, record.mailbox_id.to_string());
      (void)stmt->bind_int64(4, *record.remote_uid);
      (void)stmt->bind_text(5, *record.message_id_header);
      (void)stmt->bind_text(6, record.thread_id.to_string());
      (void)stmt->bind_text(7, *record.subject);
      (void)stmt->bind_text(8, record.sender->canonical_display);
      (void)stmt->bind_text(9, record.recipients.to.front().canonical_display);
      (void)stmt->bind_text(10, "");
      (void)stmt->bind_text(11, record.references.front());
      (void)stmt->bind_int64(12, record.date_received);
      (void)stmt->bind_int64(13, *record.date_sent);
      (void)stmt->bind_text(14, record.flags.seen ? "seen" : "");
      (void)stmt->bind_int64(15, static_cast<std::int64_t>(record.size_bytes));
      (void)stmt->bind_text(16, *record.body->text);
      (void)stmt->bind_int64(17, record.created_at);
      (void)stmt->bind_int64(18, record.updated_at);
      // No transaction is open, so SQLite commits when the statement completes. That gives the one
      // transaction per message that the sealed side is compared on.
      benchmark::DoNotOptimize(stmt->run());
    }
    const double plain_us = elapsed_us(plain_start);

    // Assigned and not summed, so a further iteration would overwrite these values; the
    // registration below asks for a single one.
    state.counters["sealed_ms"] = sealed_us / 1000.0;
    state.counters["plain_ms"] = plain_us / 1000.0;
    state.counters["ratio"] = sealed_us / plain_us;
    state.counters["sealed_us_per_msg"] = sealed_us / static_cast<double>(count);
  }
}
// The second argument switches the per-commit sync: 1 leaves it on, 0 turns it off.
BENCHMARK(BM_SealedUpsertVersusPlainInsert)
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// SQLite of the same version without a codec, from its own module.
class PlainSqlite {
 public:
  // Opens the module and fills the function pointers by name. If the module cannot be opened they
  // stay null and loaded() says so.
  PlainSqlite() {
    // RTLD_LOCAL keeps the module's sqlite3 names out of the global symbol scope. Direct sqlite3
    // calls elsewhere in the program therefore go on reaching the linked library, and the module
    // is reached through these pointers.
    handle_ = ::dlopen(LARKSPINE_PLAIN_SQLITE_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    load(open_v2, "sqlite3_open_v2");
    load(close_v2, "sqlite3_close_v2");
    load(exec, "sqlite3_exec");
    load(prepare_v2, "sqlite3_prepare_v2");
    load(bind_text, "sqlite3_bind_text");
    load(bind_blob, "sqlite3_bind_blob");
    load(bind_int64, "sqlite3_bind_int64");
    load(bind_null, "sqlite3_bind_null");
    load(step, "sqlite3_step");
    load(column_text, "sqlite3_column_text");
    load(column_int64, "sqlite3_column_int64");
    load(finalize, "sqlite3_finalize");
    load(prepare_v3, "sqlite3_prepare_v3");
    load(reset, "sqlite3_reset");
    load(clear_bindings, "sqlite3_clear_bindings");
    load(db_config, "sqlite3_db_config");
  }
  ~PlainSqlite() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  // To be asked before a PlainStore is made, as its constructor calls through the pointers at
  // once.
  [[nodiscard]] bool loaded() const { return handle_ != nullptr && db_config != nullptr && clear_bindings != nullptr; }

  // decltype takes each signature from the included sqlite3.h without calling or linking the
  // function. The module has to agree with that header.
  decltype(&sqlite3_open_v2) open_v2 = nullptr;
  decltype(&sqlite3_close_v2) close_v2 = nullptr;
  decltype(&sqlite3_exec) exec = nullptr;
  decltype(&sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&sqlite3_bind_text) bind_text = nullptr;
  decltype(&sqlite3_bind_blob) bind_blob = nullptr;
  decltype(&sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&sqlite3_bind_null) bind_null = nullptr;
  decltype(&sqlite3_step) step = nullptr;
  decltype(&sqlite3_column_text) column_text = nullptr;
  decltype(&sqlite3_column_int64) column_int64 = nullptr;
  decltype(&sqlite3_finalize) finalize = nullptr;
  decltype(&sqlite3_db_config) db_config = nullptr;
  decltype(&sqlite3_prepare_v3) prepare_v3 = nullptr;
  decltype(&sqlite3_reset) reset = nullptr;
  decltype(&sqlite3_clear_bindings) clear_bindings = nullptr;

 private:
  template <class F>
  void load(F& function, const char* name) {
    // dlsym returns an untyped address, or null for a name the module lacks; F is deduced from the
    // member, so each pointer gets its own type.
    function = reinterpret_cast<F>(::dlsym(handle_, name));
  }
  void* handle_ = nullptr;
};

// Loaded on the first call and kept until the process ends, so all PlainStore objects can hold a
// reference to it.
PlainSqlite& plain_sqlite() {
  static PlainSqlite instance;
  return instance;
}

// The store's upsert statements on plain SQLite: the same lookups, row write
// and index entry, with the JSON values stored unsealed, and the same
// connection set-up (lookaside, page cache) and statement reuse.
class PlainStore {
 public:
  // Opens the file, sets up the connection, creates the store's own schema and then applies the
  // search settings. The settings need the search table, so they follow the schema script.
  explicit PlainStore(const std::filesystem::path& dir) : api_(plain_sqlite()) {
    const std::string file = (dir / "plain.db").string();
    api_.open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // 512 slots of 8192 bytes, 4 MiB in all, which SQLite allocates itself because the pointer is
    // null. It comes before the first statement, since SQLite refuses to change lookaside memory
    // that is in use.
    api_.db_config(db_, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 8192, 512);
    // A negative cache size is in KiB: 65536 KiB are 64 MiB.
    run("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA cache_size = -65536;");
    run(std::string(schema_v1_script()));
    std::string settings;
    // FTS5 takes its options as inserts into the column named like the table, with the value in
    // rank. Each setting becomes one such statement, and all are run as one script.
    for (const auto& setting : detail::kSearchSettings) {
      settings += "INSERT INTO message_search (message_search, rank) VALUES ('" + std::string(setting.name) + "', " +
                  std::to_string(setting.value) + ");";
    }
    run(settings);
    run("PRAGMA foreign_keys = OFF;");  // no account or mailbox rows here
  }
  ~PlainStore() {
    // Finalized before the close: sqlite3_close_v2 keeps a connection alive for as long as one of
    // its statements exists.
    for (const auto& [sql, stmt] : statements_) api_.finalize(stmt);
    api_.close_v2(db_);
  }

  // sqlite3_exec runs all statements in the string, so whole scripts can be passed.
  void run(const std::string& sql) { api_.exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  // The row is written first, because its id is an argument of the index call.
  void upsert(const MessagesStore& keys, const MessageRecord& record) { index_entry(record, upsert_row(keys, record)); }

  // The row alone; its id.
  std::string upsert_row(const MessagesStore& keys, const MessageRecord& record) {
    // Computed by the store's own function with the store's keys, so both sides pay for the
    // fingerprint. The keys serve no other purpose in this class.
    const std::string fp = message_id_fingerprint(keys, record.account_id, *record.message_id_header);
    const std::string mailbox = record.mailbox_id.to_string();
    // First by uid, then by fingerprint, as the message may be known under either. The benchmark
    // gives each uid once to a new file, so both lookups miss, their cost counts, and the record's
    // own id is used.
    std::optional<std::string> found = lookup("SELECT id FROM messages WHERE mailbox_id = ?1 AND remote_uid = ?2",
                                              mailbox, std::to_string(*record.remote_uid), true);
    if (!found)
      found = lookup("SELECT id FROM messages WHERE mailbox_id = ?1 AND message_id_fp = ?2", mailbox, fp, false);
    const std::string id = found.value_or(record.id.to_string());
    // The store's encoders produce the JSON, so encoding costs the same on both sides; what is
    // left out is the sealing of the result.
    const std::string reply_to = *encode_address_list_json(record.reply_to);
    const std::string references = *encode_string_list_json("messages", record.references);
    const std::string flags = *encode_flags_json(record.flags);
    const std::string body = *encode_message_body_json(*record.body);
    const std::string sender = *encode_mailbox_address_json("messages", *record.sender);
    // The three address lists are encoded one by one and joined by hand into a single object with
    // the keys to, cc and bcc.
    std::string recipients = "{\"to\":" + *encode_address_list_json(record.recipients.to) +
                             ",\"cc\":" + *encode_address_list_json(record.recipients.cc) +
                             ",\"bcc\":" + *encode_address_list_json(record.recipients.bcc) + "}";
    // The placeholders are numbered in column order, so the bind calls below must keep to the
    // order of this column list.
    sqlite3_stmt* insert = prepare(
        "INSERT INTO messages (id, account_id, mailbox_id, remote_uid, message_id_header_sealed, message_id_fp, "
        "thread_id, subject_sealed, sender_sealed, recipients_sealed, reply_to_sealed, references_sealed, "
        "in_reply_to_sealed, date_received, date_sent, flags_sealed, flag_seen, flag_flagged, flag_deleted, "
        "flag_draft, size_bytes, body_state, body_sealed, has_attachments, remote_revision, created_at, updated_at, "
        "deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
        "?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28)");
    const std::string account = record.account_id.to_string();
    const std::string thread = record.thread_id.to_string();
    text(insert, 1, id);
    text(insert, 2, account);
    text(insert, 3, mailbox);
    api_.bind_int64(insert, 4, *record.remote_uid);
    // The _sealed columns are bound as blobs although they hold readable text here.
    blob(insert, 5, *record.message_id_header);
    text(insert, 6, fp);
    text(insert, 7, thread);
    blob(insert, 8, *record.subject);
    blob(insert, 9, sender);
    blob(insert, 10, recipients);
    blob(insert, 11, reply_to);
    blob(insert, 12, references);
    api_.bind_null(insert, 13);
    api_.bind_int64(insert, 14, record.date_received);
    api_.bind_int64(insert, 15, *record.date_sent);
    blob(insert, 16, flags);
    // Columns 17 to 20 are seen, flagged, deleted and draft. The comparison yields 1 for column 17
    // of a seen message and 0 otherwise; the benchmark records set no other flag.
    for (int column = 17; column <= 20; ++column) api_.bind_int64(insert, column, column == 17 && record.flags.seen);
    api_.bind_int64(insert, 21, static_cast<std::int64_t>(record.size_bytes));
    text(insert, 22, "Downloaded");
    blob(insert, 23, body);
    api_.bind_int64(insert, 24, 0);
    api_.bind_null(insert, 25);
    api_.bind_int64(insert, 26, record.created_at);
    api_.bind_int64(insert, 27, record.updated_at);
    api_.bind_null(insert, 28);
    finish(insert);
    return id;
  }

  // The message's search entry, as index_message writes it.
  void index_entry(const MessageRecord& record, const std::string& id) {
    const std::string account = record.account_id.to_string();
    const std::string mailbox = record.mailbox_id.to_string();
    const SearchDocument document = build_search_document(record);
    // The search entry takes over the rowid of the message row, so the row has to exist by now.
    // The empty second argument means that this query has one parameter.
    std::optional<std::string> rowid = lookup("SELECT rowid FROM messages WHERE id = ?1", id, "", false);
    // Removes an earlier entry of the same message before writing the new one. For a new message
    // nothing matches, but the statement is still run and its cost counted.
    sqlite3_stmt* clear = prepare("DELETE FROM message_search WHERE rowid = ?2 AND message_id = ?1");
    text(clear, 1, id);
    api_.bind_int64(clear, 2, std::stoll(rowid.value_or("0")));
    finish(clear);
    // The rowid comes first in the column list but is parameter 9, which leaves 1 to 8 for the
    // text columns in their order.
    sqlite3_stmt* index = prepare(
        "INSERT INTO message_search (rowid, message_id, account_id, mailbox_id, subject, sender, recipients, body, "
        "attachment_names) VALUES (?9, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    text(index, 1, id);
    text(index, 2, account);
    text(index, 3, mailbox);
    text(index, 4, document.subject);
    text(index, 5, document.sender);
    text(index, 6, document.recipients);
    text(index, 7, document.body);
    text(index, 8, document.attachment_names);
    api_.bind_int64(index, 9, std::stoll(rowid.value_or("0")));
    finish(index);
  }

  // One message per transaction, as upsert_message.
  void upsert_single(const MessagesStore& keys, const MessageRecord& record) {
    // IMMEDIATE takes the write lock at the start. The row and its search entry are committed
    // together, with one commit for each message.
    run("BEGIN IMMEDIATE");
    upsert(keys, record);
    run("COMMIT");
  }

  // Chunks, the rows and then their search entries, as upsert_messages.
  void upsert_batch(const MessagesStore& keys, std::span<const MessageRecord> records) {
    // The header has no step: `from` moves to the end of each chunk. The loop ends only if
    // upsert_chunk_length returns at least 1 for a non-empty span.
    for (std::size_t from = 0; from < records.size();) {
      run("BEGIN IMMEDIATE");
      // The store's own function sets the chunk length, so both sides commit after the same number
      // of messages.
      const std::size_t end = from + upsert_chunk_length(records.subspan(from));
      std::vector<std::string> ids;
      for (std::size_t i = from; i < end; ++i) ids.push_back(upsert_row(keys, records[i]));
      // ids starts at 0 for each chunk while i counts through the whole span: with from = 100,
      // record 103 has its id in ids[3].
      for (std::size_t i = from; i < end; ++i) index_entry(records[i], ids[i - from]);
      run("COMMIT");
      from = end;
    }
  }

 private:
  // Prepared once per text, as the store's statement cache does.
  sqlite3_stmt* prepare(const char* sql) {
    // A new text creates a null entry, and the reference lets prepare_v3 write the statement
    // straight into the map. Later calls with the same text return that statement, so it must have
    // been released before it is used again.
    sqlite3_stmt*& stmt = statements_[sql];
    // The flag tells SQLite that the statement will be kept for long, so it avoids using lookaside
    // memory for it.
    if (stmt == nullptr) api_.prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    return stmt;
  }
  void release(sqlite3_stmt* stmt) {
    // A statement must be reset before it can be bound again. Resetting keeps the old values, so
    // they are cleared separately and cannot slip into the next use.
    api_.reset(stmt);
    api_.clear_bindings(stmt);
  }
  void text(sqlite3_stmt* stmt, int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the value, so the caller's string may go away before the
    // statement runs.
    api_.bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void blob(sqlite3_stmt* stmt, int index, std::string_view value) {
    api_.bind_blob(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void finish(sqlite3_stmt* stmt) {
    // Steps past any rows until the statement is done, then makes it ready for its next use.
    while (api_.step(stmt) == SQLITE_ROW) {
    }
    release(stmt);
  }
  // The first row's first column of a lookup with one text and one text-or-integer parameter.
  std::optional<std::string> lookup(const char* sql, std::string_view first, std::string_view second, bool integer) {
    sqlite3_stmt* stmt = prepare(sql);
    text(stmt, 1, first);
    // An empty second value stands for "no second parameter" and is not bound.
    if (!second.empty()) {
      if (integer) {
        api_.bind_int64(stmt, 2, std::stoll(std::string(second)));
      } else {
        text(stmt, 2, second);
      }
    }
    std::optional<std::string> out;
    // The text is copied into out before the release, because SQLite's pointer is no longer valid
    // once the statement has been reset.
    if (api_.step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(api_.column_text(stmt, 0));
    release(stmt);
    return out;
  }

  PlainSqlite& api_;
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
};

// Seed 42 and uids from 1, so each run writes the same texts. They are built in advance to keep
// text generation out of the measurement.
std::vector<MessageRecord> bench_records(const Fixture& fixture, std::size_t count) {
  Corpus corpus(42);
  std::vector<MessageRecord> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    records.push_back(realistic_message(corpus, fixture.account, fixture.mailbox, static_cast<std::uint32_t>(i + 1)));
  }
  return records;
}

// Takes the database mutex every millisecond while `work` runs, as a command
// would; the longest wait for it, in milliseconds.
template <class Work>
double longest_wait_ms(Database& db, Work&& work) {
  std::atomic<bool> done{false};
  // A plain double is enough: only the prober writes it, and it is read after the join.
  double longest = 0;
  std::thread prober([&] {
    while (!done.load()) {
      // The clock starts before the lock is requested, so the sample is mostly the wait; the lock
      // is given back at once.
      const auto start = Clock::now();
      { LockedConnection conn = db.lock(); }
      longest = std::max(longest, elapsed_us(start) / 1000.0);
      // The pause keeps the probe from crowding the work. As a hold can begin during it, the
      // reported wait may be about a millisecond short of the real one.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  // The prober sees the flag after its current round, and the join makes sure that it no longer
  // touches db or longest.
  done = true;
  prober.join();
  return longest;
}

// Sealed upsert against the same writes on plain SQLite, with the per-commit
// sync on (durable). range(0) messages; range(1) 0: one transaction per
// message; otherwise batches of that many messages (written in chunks).
// 1,000 in batches is the quick check; 10,000 the goal's figure. Beside them,
// the CPU time per message and the longest wait of a command for the database
// while the sealed messages are written.
void BM_UpsertVersusPlainSqlite(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto batch = static_cast<std::size_t>(state.range(1));
  // SkipWithError marks the run as failed but does not leave the function, hence the return.
  // Without the module the PlainStore constructor would call null pointers.
  if (!plain_sqlite().loaded()) {
    state.SkipWithError("plain SQLite module not loaded");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    Fixture fixture;
    // Its file lies in the fixture's directory, so both sides write to the same disk. Declared
    // after the fixture, it is closed before the directory is removed.
    PlainStore plain(fixture.dir.path());
    const std::vector<MessageRecord> records = bench_records(fixture, count);
    state.ResumeTiming();

    const std::uint64_t mlocks_before = g_mlock_calls.load();
    const auto sealed_start = Clock::now();
    const double sealed_cpu_start = cpu_us();
    // A command waiting for the database meanwhile: how long it waits at most.
    const double longest_wait = longest_wait_ms(*fixture.db, [&] {
      if (batch == 0) {
        for (const auto& record : records) benchmark::DoNotOptimize(upsert_message(*fixture.messages, record));
      } else {
        // The last batch takes what is left: 10,000 messages in batches of 500 make 20 calls,
        // while 1,200 would end with a batch of 200.
        for (std::size_t from = 0; from < count; from += batch) {
          benchmark::DoNotOptimize(
              upsert_messages(*fixture.messages, std::span(records).subspan(from, std::min(batch, count - from))));
        }
      }
    });
    const double sealed_us = elapsed_us(sealed_start);
    const double sealed_cpu = cpu_us() - sealed_cpu_start;
    // Taken before the merge and the plain writes, so the count belongs to the sealed upserts.
    const std::uint64_t mlocks = g_mlock_calls.load() - mlocks_before;

    const auto optimize_start = Clock::now();
    // Timed separately, so the merge of the search index shows in optimize_ms and not in the
    // ratio.
    benchmark::DoNotOptimize(optimize_search_index(*fixture.messages));
    const double optimize_us = elapsed_us(optimize_start);

    const auto plain_start = Clock::now();
    const double plain_cpu_start = cpu_us();
    if (batch == 0) {
      // The sealed store is passed for its fingerprint keys; nothing is written to it here.
      for (const auto& record : records) plain.upsert_single(*fixture.messages, record);
    } else {
      for (std::size_t from = 0; from < count; from += batch) {
        plain.upsert_batch(*fixture.messages, std::span(records).subspan(from, std::min(batch, count - from)));
      }
    }
    const double plain_us = elapsed_us(plain_start);
    const double plain_cpu = cpu_us() - plain_cpu_start;

    state.counters["sealed_s"] = sealed_us / 1e6;
    state.counters["sealed_cpu_ms_per_msg"] = sealed_cpu / 1000.0 / static_cast<double>(count);
    state.counters["plain_cpu_ms_per_msg"] = plain_cpu / 1000.0 / static_cast<double>(count);
    state.counters["cpu_ratio"] = sealed_cpu / plain_cpu;
    state.counters["plain_s"] = plain_us / 1e6;
    // Above 1 the sealed store is slower; 2 means twice the time for the same messages.
    state.counters["ratio"] = sealed_us / plain_us;
    state.counters["sealed_ms_per_msg"] = sealed_us / 1000.0 / static_cast<double>(count);
    state.counters["mlock_per_msg"] = static_cast<double>(mlocks) / static_cast<double>(count);
    state.counters["optimize_ms"] = optimize_us / 1000.0;
    state.counters["longest_wait_ms"] = longest_wait;
  }
}
BENCHMARK(BM_UpsertVersusPlainSqlite)
    ->Args({10000, 500})
    ->Args({1000, 500})
    ->Args({2000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The database is built before the loop and is not timed. Each iteration searches another pair of
// words and then loads the messages found.
void BM_SearchTwoTerms(benchmark::State& state) {
  Fixture fixture;
  populate(fixture, static_cast<std::size_t>(state.range(0)), 7);
  Corpus corpus(7);
  std::vector<double> ids_only;
  std::vector<double> with_records;
  std::size_t query = 0;
  for (auto _ : state) {
    // Neighbouring queries share a word: query 0 takes words 200 and 237, query 1 takes 237 and
    // 274. The vocabulary does not depend on the seed, so these are words the stored texts were
    // drawn from.
    const std::string text = corpus.mid_frequency_word(query) + " " + corpus.mid_frequency_word(query + 1);
    ++query;
    const LocalSearchQuery request{fixture.account, fixture.mailbox, build_free_text_expression(text), {}, {}, 50};
    auto start = Clock::now();
    auto ids = search_message_ids(*fixture.messages, request);
    ids_only.push_back(elapsed_us(start));
    // A failed search counts as one without hits, so it adds a sample and the run goes on.
    for (const auto& id : ids.value_or(std::vector<Uuid>{}))
      benchmark::DoNotOptimize(get_message(*fixture.messages, id));
    // Measured from the same start as ids_only, so it contains the search as well as the loading.
    with_records.push_back(elapsed_us(start));
  }
  state.counters["ids_p50_us"] = percentile(ids_only, 0.50);
  state.counters["ids_p95_us"] = percentile(ids_only, 0.95);
  state.counters["p50_us"] = percentile(with_records, 0.50);
  state.counters["p95_us"] = percentile(with_records, 0.95);
}
BENCHMARK(BM_SearchTwoTerms)->Arg(10000)->Arg(100000)->Iterations(300)->Unit(benchmark::kMicrosecond);

// The 300 two-term texts of the search benchmarks.
std::vector<std::string> two_term_texts() {
  // The same pairs in the same order as the 300 iterations of BM_SearchTwoTerms. Both the store
  // and notmuch get this list, so result i belongs to text i on both sides.
  Corpus corpus(7);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 300; ++i) {
    texts.push_back(corpus.mid_frequency_word(i) + " " + corpus.mid_frequency_word(i + 1));
  }
  return texts;
}

// The expressions are built in advance, so their cost is not part of the search times. Each query
// asks for at most 50 ids.
std::vector<LocalSearchQuery> two_term_queries(const Fixture& fixture) {
  std::vector<LocalSearchQuery> queries;
  for (const std::string& text : two_term_texts()) {
    queries.push_back({fixture.account, fixture.mailbox, build_free_text_expression(text), {}, {}, 50});
  }
  return queries;
}

// The messages populate(fixture, count, seed) stored, as maildir files, indexed
// by notmuch; then the two-term texts searched through notmuch in-process.
// Its p50 and p95 in milliseconds and, per text, the Message-IDs (without
// angle brackets) of the 50 newest matches; none when notmuch is missing.
struct NotmuchFigures {
  double p50_ms = 0;
  double p95_ms = 0;
  std::vector<std::vector<std::string>> ids;
};

std::string rfc5322_date(std::int64_t unix_seconds) {
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char text[64];
  // gmtime_r has given UTC, which is why the offset can be written as +0000. 1,600,000,060 becomes
  // "Sun, 13 Sep 2020 12:27:40 +0000".
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &parts);
  return text;
}

std::string joined_addresses(const std::vector<MailboxAddress>& addresses) {
  std::string out;
  // The separator goes in front of each address but the first, so one address has no comma and an
  // empty list gives an empty string.
  for (const auto& address : addresses) out += (out.empty() ? "" : ", ") + address.canonical_display;
  return out;
}

// Generates the fixture's messages again instead of reading them from the store. Count and seed
// must be those given to populate, or the Message-IDs and texts will differ. The result is empty
// when either command fails.
std::optional<NotmuchFigures> notmuch_reference(const Fixture& fixture, std::size_t count, std::uint32_t seed) {
  TempDir dir;
  const std::filesystem::path maildir = dir.path() / "mail";
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(maildir / sub);
  Corpus corpus(seed);
  for (std::size_t i = 0; i < count; ++i) {
    const MessageRecord record =
        realistic_message(corpus, fixture.account, fixture.mailbox, static_cast<std::uint32_t>(i + 1));
    // A maildir name is a unique part followed by ":2," and the flags, of which there are none
    // here: "1.bench:2,". The files go into cur, where a maildir keeps delivered messages.
    std::ofstream file(maildir / "cur" / (std::to_string(i + 1) + ".bench:2,"), std::ios::binary);
    file << "From: " << record.sender->canonical_display << "\nTo: " << joined_addresses(record.recipients.to)
         << "\nCc: " << joined_addresses(record.recipients.cc) << "\nSubject: " << *record.subject
         << "\nDate: " << rfc5322_date(record.date_received) << "\nMessage-ID: " << *record.message_id_header
         << "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n"
         << *record.body->text << "\n";
  }
  const std::filesystem::path config = dir.path() / "notmuch-config";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // notmuch reads it. The settings add no tags, exclude nothing from searches and leave the file
  // names alone.
  std::ofstream(config) << "[database]\npath=" << maildir.string()
                        << "\n[new]\ntags=\n[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n";
  // The variable points notmuch at this configuration and away from the user's own mail. Its
  // output is dropped; the exit status tells whether it worked.
  const std::string indexed = "NOTMUCH_CONFIG='" + config.string() + "' notmuch new --quiet >/dev/null 2>&1";
  if (std::system(indexed.c_str()) != 0) return std::nullopt;

  const std::filesystem::path queries = dir.path() / "queries.txt";
  {
    // The inner block closes and thereby flushes the file before the script is started on it.
    std::ofstream out(queries);
    for (const std::string& text : two_term_texts()) out << text << "\n";
  }
  const std::filesystem::path answers = dir.path() / "answers.txt";
  // The script gets the mail directory, the file of queries and the file to write: two times on
  // the first line, then one line of ids for each query.
  const std::string searched = std::string("/usr/bin/python3 '") + LARKSPINE_NOTMUCH_SEARCH + "' '" + maildir.string() +
                               "' '" + queries.string() + "' '" + answers.string() + "'";
  if (std::system(searched.c_str()) != 0) return std::nullopt;
  std::ifstream in(answers);
  NotmuchFigures figures;
  in >> figures.p50_ms >> figures.p95_ms;
  std::string line;
  // Reads the rest of the line with the two times. Without it that remainder would pass for the
  // answer to the first query and shift all others by one.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> ids;
    for (std::string id; words >> id;) ids.push_back(id);
    // An empty line adds an empty list, so that a query without hits keeps its place.
    figures.ids.push_back(std::move(ids));
  }
  return figures;
}

struct SearchFigures {
  double ids_p50_ms = 0;
  double ids_p95_ms = 0;
  double p50_ms = 0;  // ids and the 50 records
  double p95_ms = 0;
  // One list for each query, in query order, so that two runs can be compared by index.
  std::vector<std::vector<Uuid>> ids;
};

// Each query once to warm the cache, then once measured.
SearchFigures run_queries(const MessagesStore& messages, const std::vector<LocalSearchQuery>& queries) {
  // The warming pass runs the searches alone; it does not load the records.
  for (const auto& query : queries) benchmark::DoNotOptimize(search_message_ids(messages, query));
  SearchFigures figures;
  std::vector<double> ids_only;
  std::vector<double> with_records;
  for (const auto& query : queries) {
    const auto start = Clock::now();
    auto ids = search_message_ids(messages, query);
    ids_only.push_back(elapsed_us(start) / 1000.0);
    for (const auto& id : ids.value_or(std::vector<Uuid>{})) benchmark::DoNotOptimize(get_message(messages, id));
    with_records.push_back(elapsed_us(start) / 1000.0);
    figures.ids.push_back(ids.value_or(std::vector<Uuid>{}));
  }
  figures.ids_p50_ms = percentile(ids_only, 0.50);
  figures.ids_p95_ms = percentile(ids_only, 0.95);
  figures.p50_ms = percentile(with_records, 0.50);
  figures.p95_ms = percentile(with_records, 0.95);
  return figures;
}

// Two-term search at 100,000 messages with the page cache at SQLite's
// default (2 MiB), 16, 32 and 64 MiB, before and after the index is merged
// into one segment (the ids must not change), and the longest wait for the
// database mutex while the index is merged: by one 'optimize' statement (on a
// copy of the file) and by the store's merge steps.
void BM_SearchCacheAndMerge(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Fixture fixture;
    populate(fixture, count, 7);
    const std::vector<LocalSearchQuery> queries = two_term_queries(fixture);
    const int cache_mib[] = {2, 16, 32, 64};
    // Runs all queries at each cache size and names the counters from prefix, size and figure,
    // such as c2_ids_p50_ms or merged_c64_p95_ms. The ids returned are those of the last size.
    const auto measure_all = [&](std::string_view prefix) {
      std::vector<std::vector<Uuid>> ids;
      for (const int mib : cache_mib) {
        // The minus sign makes the value KiB: 2 MiB are written as -2048. The setting outlasts the
        // loop, so what follows runs with 64 MiB.
        fixture.exec("PRAGMA cache_size = -" + std::to_string(mib * 1024) + ";");
        SearchFigures figures = run_queries(*fixture.messages, queries);
        const std::string name = std::string(prefix) + "c" + std::to_string(mib);
        state.counters[name + "_ids_p50_ms"] = figures.ids_p50_ms;
        state.counters[name + "_ids_p95_ms"] = figures.ids_p95_ms;
        state.counters[name + "_p50_ms"] = figures.p50_ms;
        state.counters[name + "_p95_ms"] = figures.p95_ms;
        ids = std::move(figures.ids);
      }
      return ids;
    };
    const std::vector<std::vector<Uuid>> before = measure_all("");

    // The same file, checkpointed and copied, merged by one statement.
    fixture.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    // The checkpoint above has moved the write-ahead log into the main file, so copying that one
    // file takes all the messages along.
    TempDir copy_dir;
    std::filesystem::copy_file(fixture.dir.path() / kDatabaseFileName, copy_dir.path() / kDatabaseFileName);
    {
      // The block closes the copy before the store's own merge is timed. The fixture's index is
      // still unmerged at that point.
      DatabaseRef copy = *open_database(copy_dir.path(), larkspine::crypto::KeyView(fixture.master));
      const auto start = Clock::now();
      state.counters["optimize_statement_longest_wait_ms"] = longest_wait_ms(*copy, [&] {
        // The lock is held for the whole statement, so a waiting command is kept out for about as
        // long as the merge takes.
        LockedConnection conn = copy->lock();
        (void)exec_batch(conn.get(), "INSERT INTO message_search (message_search) VALUES ('optimize');");
      });
      state.counters["optimize_statement_s"] = elapsed_us(start) / 1e6;
    }

    // The store's merge, step by step as optimize_search_index runs it, each
    // step timed (the mutex is held for the whole step).
    std::size_t steps = 0;
    double longest_step_ms = 0;
    const auto start = Clock::now();
    state.counters["merge_steps_longest_wait_ms"] = longest_wait_ms(*fixture.db, [&] {
      for (;;) {
        const auto step_start = Clock::now();
        auto more = merge_search_index_step(*fixture.db);
        longest_step_ms = std::max(longest_step_ms, elapsed_us(step_start) / 1000.0);
        ++steps;
        // Ends on an error as well as when no work is left. The final call that reports this is
        // counted as a step too.
        if (!more || !*more) break;
        // Sleeps without the mutex, so that waiting commands get their turn between steps. The
        // pauses are part of merge_steps_s but not of the longest step.
        std::this_thread::sleep_for(kSearchMergePause);
      }
    });
    state.counters["merge_steps_s"] = elapsed_us(start) / 1e6;
    state.counters["merge_steps"] = static_cast<double>(steps);
    state.counters["merge_longest_step_ms"] = longest_step_ms;

    const std::vector<std::vector<Uuid>> after = measure_all("merged_");
    std::size_t differing = 0;
    // Lists are compared with their order, so the same ids ranked differently count as a
    // difference.
    for (std::size_t i = 0; i < queries.size(); ++i) differing += before[i] != after[i] ? 1 : 0;
    state.counters["queries_with_other_ids"] = static_cast<double>(differing);

    // The reference, against the merged index with the store's own 64 MiB cache.
    auto notmuch = notmuch_reference(fixture, count, 7);
    // The answers are matched to the queries by index, so a different number of them could not be
    // compared.
    if (!notmuch || notmuch->ids.size() != queries.size()) {
      state.SkipWithError("the notmuch reference did not run");
      return;
    }
    std::size_t other_than_notmuch = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      std::vector<std::string> ours;
      for (const Uuid& id : after[i]) {
        auto message = get_message(*fixture.messages, id);
        const std::string header = message ? message->message_id_header.value_or("") : "";
        ours.push_back(header.size() > 2 ? header.substr(1, header.size() - 2) : header);
      }
      other_than_notmuch += ours != notmuch->ids[i] ? 1 : 0;
    }
    state.counters["notmuch_p50_ms"] = notmuch->p50_ms;
    state.counters["notmuch_p95_ms"] = notmuch->p95_ms;
    // Reads counters that measure_all has set, so the names must match its pattern exactly; an
    // unknown name would be created with the value 0. A ratio above 1 means the store is slower
    // than notmuch.
    state.counters["ratio_ids_p50"] = state.counters["merged_c64_ids_p50_ms"] / notmuch->p50_ms;
    state.counters["ratio_ids_p95"] = state.counters["merged_c64_ids_p95_ms"] / notmuch->p95_ms;
    state.counters["ratio_p50"] = state.counters["merged_c64_p50_ms"] / notmuch->p50_ms;
    state.counters["ratio_p95"] = state.counters["merged_c64_p95_ms"] / notmuch->p95_ms;
    state.counters["queries_with_other_ids_than_notmuch"] = static_cast<double>(other_than_notmuch);
  }
}
BENCHMARK(BM_SearchCacheAndMerge)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ListFiftyOfTenThousand(benchmark::State& state) {
  Fixture fixture;
  populate(fixture, 10000, 11);
  std::vector<double> samples;
  std::uint32_t offset = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(list_by_mailbox(*fixture.messages, fixture.mailbox, 50, offset));
    samples.push_back(elapsed_us(start));
    // Goes through ten pages, offsets 0 to 450, and starts again, so the 300 iterations read each
    // page 30 times.
    offset = (offset + 50) % 500;
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p95_us"] = percentile(samples, 0.95);
}
BENCHMARK(BM_ListFiftyOfTenThousand)->Iterations(300)->Unit(benchmark::kMicrosecond);

// The bytes the process has caused to be written to the disk so far.
double written_bytes() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);) {
    // The prefix is 13 characters long with its space, and the number follows. Matching from the
    // start of the line keeps cancelled_write_bytes out.
    if (line.starts_with("write_bytes: ")) return std::stod(line.substr(13));
  }
  return 0;
}

// write_bytes once the store's checkpoint thread has stopped writing (no
// growth for 300 ms, at most 5 s on).
double settled_written_bytes() {
  double last = written_bytes();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double now = written_bytes();
    // Two equal readings 300 ms apart count as settled. If writing goes on past the deadline, the
    // latest reading is returned.
    if (now == last) break;
    last = now;
  }
  return last;
}

// Arg: the message in MB.
void BM_OutboxSendWritesAndTheWarmRead(benchmark::State& state) {
  Fixture fixture;
  populate(fixture, 10000, 13);
  const OutboxStore outbox = new_outbox_store(fixture.db, larkspine::crypto::KeyView(fixture.master));
  const auto size = static_cast<std::size_t>(state.range(0)) * 1'000'000;
  // Base64 lines, as a built message holds an attachment.
  std::string message = "From: bench@example.org\r\nTo: a@example.org\r\nSubject: bench\r\n\r\n";
  std::mt19937 rng(5);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each line adds 78 bytes, so the message ends up at most 77 bytes over the wanted size. The
  // fixed seed above makes it the same in each run.
  while (message.size() < size) {
    for (int i = 0; i < 76; ++i) message += alphabet[rng() % 64];
    message += "\r\n";
  }
  // Counts four stored bytes for three of the message, so 27 MB become 36 MB. written_vs_sealed is
  // given in multiples of this size.
  const double sealed_bytes = static_cast<double>(message.size()) * 4.0 / 3.0;
  Corpus corpus(13);
  const std::string text = corpus.mid_frequency_word(3) + " " + corpus.mid_frequency_word(4);
  const LocalSearchQuery request{fixture.account, fixture.mailbox, build_free_text_expression(text), {}, {}, 50};
  // The search and the records it finds, in ms.
  auto read_ms = [&] {
    const auto start = Clock::now();
    for (const auto& id : search_message_ids(*fixture.messages, request).value_or(std::vector<Uuid>{})) {
      benchmark::DoNotOptimize(get_message(*fixture.messages, id));
    }
    return elapsed_us(start) / 1000.0;
  };
  // The pages the connection's reads have not found in its page cache so far.
  auto cache_misses = [&] {
    LockedConnection conn = fixture.db->lock();
    // The counter is read without a reset and keeps growing, so callers take the difference of two
    // readings. The second output is required by the call and not used.
    int missed = 0;
    int highest = 0;
    (void)sqlite3_db_status(conn.get(), SQLITE_DBSTATUS_CACHE_MISS, &missed, &highest, 0);
    return missed;
  };
  std::map<std::string, std::vector<double>> figures;
  // Times one write, then reads at once to show what the write did to the page cache. Elapsed and
  // CPU time are taken before that read, so they cover the write alone.
  auto phase = [&](const std::string& name, auto write) {
    const double cpu_start = cpu_us();
    const auto start = Clock::now();
    if (!write()) state.SkipWithError(("the outbox write failed: " + name).c_str());
    figures[name + "_ms"].push_back(elapsed_us(start) / 1000.0);
    figures[name + "_cpu_ms"].push_back((cpu_us() - cpu_start) / 1000.0);
    // Taken after the write, so that pages the write itself missed are not charged to the read.
    const int missed = cache_misses();
    figures["read_after_" + name + "_ms"].push_back(read_ms());
    figures["cache_misses_after_" + name].push_back(cache_misses() - missed);
  };
  // A made-up clock that goes up with each step, so the recorded times are in order and do not
  // depend on the real time.
  std::int64_t now = 1000;
  for (auto _ : state) {
    (void)read_ms();
    // The read just before this one fills the cache, so this sample is the warm figure the later
    // reads are compared with.
    figures["read_warm_ms"].push_back(read_ms());
    // Waits for the disk writes of populate or the previous iteration to end, so they are not
    // counted as part of this send.
    const double written_start = settled_written_bytes();
    const double cpu_start = cpu_us();
    OutboxEntry entry;
    entry.id = new_uuid_v4();
    entry.account_id = fixture.account;
    entry.message_id = new_uuid_v4();
    entry.status = OutboxStatus::Sending;
    entry.submission = SubmissionStep::BeforeData;
    entry.recipients = {RecipientOutcome{"a@example.org", RecipientState::Pending, std::nullopt, std::nullopt}};
    entry.created_at = entry.updated_at = ++now;
    // The entry starts as Sending and BeforeData; the phases then move it to DataOpen and
    // DataAccepted and withdraw it. They must run in this order, as each works on the entry the
    // one before has left.
    phase("enqueue", [&] { return enqueue_outbox_message(outbox, entry, message).has_value(); });
    phase("step", [&] {
      // An error and a result of false both count as a failed write.
      return record_outbox_submission_step(outbox, entry.id, 0, SubmissionStep::DataOpen, {}, ++now).value_or(false);
    });
    const std::vector<RecipientOutcome> accepted = {
        RecipientOutcome{"a@example.org", RecipientState::Accepted, 250, std::nullopt}};
    phase("accepted_step", [&] {
      return record_outbox_submission_step(outbox, entry.id, 0, SubmissionStep::DataAccepted, accepted, ++now)
          .value_or(false);
    });
    phase("withdraw", [&] { return withdraw_outbox_entry(outbox, entry.id, 0).value_or(false); });
    // Covers the four writes and the reads after them, so it is more than the sum of the four
    // write figures.
    figures["all_cpu_ms"].push_back((cpu_us() - cpu_start) / 1000.0);
    // Waits once more, so that pages the checkpoint thread writes after the withdrawal are
    // included.
    figures["written_vs_sealed"].push_back((settled_written_bytes() - written_start) / sealed_bytes);
  }
  std::string line;
  for (const auto& [name, samples] : figures) {
    // The median of the iterations: with five samples it is the third smallest.
    state.counters[name] = percentile(samples, 0.5);
    line += " " + name + "=" + std::to_string(percentile(samples, 0.5));
  }
  // Goes to stderr, apart from the framework's report on stdout.
  std::fprintf(stderr, "outbox writes of a %.1f MB send:%s\n", static_cast<double>(message.size()) / 1e6, line.c_str());
}
BENCHMARK(BM_OutboxSendWritesAndTheWarmRead)->Arg(27)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
