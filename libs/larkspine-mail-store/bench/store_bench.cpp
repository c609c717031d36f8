// Store benchmarks on a real SQLCipher file in a temporary directory:
//  - sealed upsert of 10,000 realistic messages against a plain INSERT of the
//    same plaintext columns into the same database (ratio counter);
//  - local search p50/p95 for two-term queries at 10,000 and 100,000 messages;
//  - listing 50 messages of a 10,000-message mailbox.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "larkspine/mail/store/accounts.hpp"
#include "larkspine/mail/store/db.hpp"
#include "larkspine/mail/store/handles.hpp"
#include "larkspine/mail/store/mailboxes.hpp"
#include "larkspine/mail/store/messages.hpp"
#include "larkspine/mail/store/search.hpp"
#include "sql/statement.hpp"

namespace {

using namespace larkspine::mail;
using namespace larkspine::mail::store;
using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "larkspine-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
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
  explicit Corpus(std::uint32_t seed) : rng_(seed) {
    const char* syllables[] = {"ka", "lo", "mer", "tin", "sa", "ven", "dor", "ri", "pel", "qua", "zan", "bo",
                               "fi", "gra", "hul", "jen", "ost", "wir", "ux", "ny"};
    for (int i = 0; i < 6000; ++i) {
      std::string word;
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
    const double x = std::pow(u(rng_), 3.0);
    return words_[static_cast<std::size_t>(x * static_cast<double>(words_.size() - 1))];
  }
  const std::string& mid_frequency_word(std::size_t i) { return words_[200 + (i * 37) % 1500]; }
  std::string text(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 16);
    while (out.size() < bytes) {
      out += word();
      out += (out.size() % 11 == 0) ? ". " : " ";
    }
    out.resize(bytes);
    return out;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
};

std::array<std::uint8_t, 32> master_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return key;
}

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
    account = new_uuid_v4();
    LegacyAccountV1 legacy{account.to_string(), "Bench", "bench@example.org", "imap.example.org", 993,
                           TlsMode::Implicit,    "smtp.example.org", 465, TlsMode::Implicit, "bench"};
    (void)insert_legacy_accounts(*accounts, {legacy}, 1);
    MailboxRecord box;
    box.id = new_uuid_v4();
    box.account_id = account;
    box.remote_identifier = "INBOX";
    box.display_name = "Inbox";
    box.special_use = SpecialUse::Inbox;
    (void)upsert_mailbox(*mailboxes, box);
    mailbox = (*find_mailbox_by_remote_name(*mailboxes, account, "INBOX"))->id;
  }

  void exec(std::string_view sql) {
    LockedConnection conn = db->lock();
    (void)exec_batch(conn.get(), sql);
  }
};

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
  record.date_received = 1'600'000'000 + uid * 60;
  record.date_sent = record.date_received - 5;
  record.flags.seen = uid % 3 == 0;
  record.size_bytes = 6000 + uid % 1000;
  record.body_state = BodyState::Downloaded;
  record.body = MessageBody{corpus.text(4096), std::nullopt};
  record.created_at = record.date_received;
  record.updated_at = record.date_received;
  return record;
}

void populate(Fixture& fixture, std::size_t count, std::uint32_t seed) {
  Corpus corpus(seed);
  // Population speed is not what is measured here: skip the per-commit sync.
  fixture.exec("PRAGMA synchronous = OFF;");
  for (std::size_t i = 0; i < count; ++i) {
    (void)upsert_message(*fixture.messages, realistic_message(corpus, fixture.account, fixture.mailbox,
                                                              static_cast<std::uint32_t>(i + 1)));
  }
  fixture.exec("PRAGMA synchronous = FULL;");
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[index];
}

double elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Sealed upsert against a plain INSERT of the same plaintext columns, one
// transaction per message each, in the same database and run.
void BM_SealedUpsertVersusPlainInsert(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool synced = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fixture fixture;
    // 0: without the per-commit sync, to show the CPU cost apart from the disk.
    if (!synced) fixture.exec("PRAGMA synchronous = OFF;");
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
    for (const auto& record : records) benchmark::DoNotOptimize(upsert_message(*fixture.messages, record));
    const double sealed_us = elapsed_us(sealed_start);

    const auto plain_start = Clock::now();
    for (const auto& record : records) {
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
      benchmark::DoNotOptimize(stmt->run());
    }
    const double plain_us = elapsed_us(plain_start);

    state.counters["sealed_ms"] = sealed_us / 1000.0;
    state.counters["plain_ms"] = plain_us / 1000.0;
    state.counters["ratio"] = sealed_us / plain_us;
    state.counters["sealed_us_per_msg"] = sealed_us / static_cast<double>(count);
  }
}
BENCHMARK(BM_SealedUpsertVersusPlainInsert)->Args({10000, 1})->Args({10000, 0})->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SearchTwoTerms(benchmark::State& state) {
  Fixture fixture;
  populate(fixture, static_cast<std::size_t>(state.range(0)), 7);
  Corpus corpus(7);
  std::vector<double> ids_only;
  std::vector<double> with_records;
  std::size_t query = 0;
  for (auto _ : state) {
    const std::string text = corpus.mid_frequency_word(query) + " " + corpus.mid_frequency_word(query + 1);
    ++query;
    const LocalSearchQuery request{fixture.account, fixture.mailbox, build_free_text_expression(text), {}, {}, 50};
    auto start = Clock::now();
    auto ids = search_message_ids(*fixture.messages, request);
    ids_only.push_back(elapsed_us(start));
    for (const auto& id : ids.value_or(std::vector<Uuid>{})) benchmark::DoNotOptimize(get_message(*fixture.messages, id));
    with_records.push_back(elapsed_us(start));
  }
  state.counters["ids_p50_us"] = percentile(ids_only, 0.50);
  state.counters["ids_p95_us"] = percentile(ids_only, 0.95);
  state.counters["p50_us"] = percentile(with_records, 0.50);
  state.counters["p95_us"] = percentile(with_records, 0.95);
}
BENCHMARK(BM_SearchTwoTerms)->Arg(10000)->Arg(100000)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_ListFiftyOfTenThousand(benchmark::State& state) {
  Fixture fixture;
  populate(fixture, 10000, 11);
  std::vector<double> samples;
  std::uint32_t offset = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(list_by_mailbox(*fixture.messages, fixture.mailbox, 50, offset));
    samples.push_back(elapsed_us(start));
    offset = (offset + 50) % 500;
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p95_us"] = percentile(samples, 0.95);
}
BENCHMARK(BM_ListFiftyOfTenThousand)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
