/*
 * Builds the world a mail-store test runs in: a temporary directory, a database opened under it
 * with a fixed key, and one handle per store on that same database. SetUp creates these in
 * dependency order, and TearDown drops the handles before the directory is deleted. The SQL
 * helpers bypass the stores and work on the raw rows, locking the connection for one statement at
 * a time. The record builders only fill structs; add_account and add_mailbox also write them
 * through the stores.
 */
#include "store_fixture.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "sql/statement.hpp"

namespace larkspine::mail::store::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "larkspine-store-XXXXXX").string();
  // mkdtemp overwrites the trailing X characters in place, so it needs a writable buffer, and the
  // chosen name is read back from it.
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which matters because an
  // exception leaving a destructor ends the process.
  std::filesystem::remove_all(path_, ec);
}

std::array<std::uint8_t, 32> test_master_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  // The cast keeps the value modulo 256. Seed 7 starts at 217, and index 6 gives 217 + 42 = 259,
  // stored as 3. Equal seeds give equal keys, so a database can be reopened with the same one.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return key;
}

crypto::KeyView key_view(const std::array<std::uint8_t, 32>& key) { return crypto::KeyView(key); }

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Throws on failure because gtest's ASSERT macros need a function returning void. Every parameter
// is bound as text, numbers included.
Statement prepared(sqlite3* db, std::string_view sql, std::initializer_list<std::string> params) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) throw std::runtime_error("prepare failed: " + stmt.error().text);
  // SQLite numbers parameters from 1, so the first list entry fills ?1.
  int index = 1;
  for (const auto& param : params) {
    if (!stmt->bind_text(index++, param)) throw std::runtime_error("bind failed");
  }
  return std::move(*stmt);
}

}  // namespace

void exec_sql(const DatabaseRef& db, std::string_view sql, std::initializer_list<std::string> params) {
  LockedConnection conn = db->lock();
  Statement stmt = prepared(conn.get(), sql, params);
  auto ran = stmt.run();
  // A failed run ends only this helper, with a fatal failure recorded; the calling test carries on
  // unless it checks for that.
  ASSERT_TRUE(ran.has_value()) << sql << ": " << ran.error().text;
}

std::optional<std::int64_t> query_int(const DatabaseRef& db, std::string_view sql,
                                      std::initializer_list<std::string> params) {
  LockedConnection conn = db->lock();
  Statement stmt = prepared(conn.get(), sql, params);
  auto row = stmt.step();
  // A failed step and an empty result both become nullopt, as does a NULL column, so callers
  // cannot tell these apart.
  if (!row || !*row) return std::nullopt;
  auto value = stmt.column_optional_int64(0);
  return value ? *value : std::nullopt;
}

std::optional<std::string> query_text(const DatabaseRef& db, std::string_view sql,
                                      std::initializer_list<std::string> params) {
  LockedConnection conn = db->lock();
  Statement stmt = prepared(conn.get(), sql, params);
  auto row = stmt.step();
  if (!row || !*row) return std::nullopt;
  if (sqlite3_column_type(stmt.raw(), 0) == SQLITE_NULL) return std::nullopt;
  // Reading the bytes with an explicit length keeps embedded NULs. The pointer belongs to the
  // statement, so the string is copied out before the statement is destroyed.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(stmt.raw(), 0));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), 0)));
}

void with_rolled_back_update(const DatabaseRef& db, const std::string& update,
                             std::initializer_list<std::string> params, const std::function<void()>& check) {
  exec_sql(db, "SAVEPOINT s");
  exec_sql(db, update, params);
  // The connection lock is not held here, so the check can take it through the stores or the query
  // helpers. It must use this same database handle to see the uncommitted update.
  check();
  // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it, so the
  // next case can start afresh.
  exec_sql(db, "ROLLBACK TO s");
  exec_sql(db, "RELEASE s");
}

LegacyAccountV1 legacy_account(std::string id, std::string address) {
  LegacyAccountV1 legacy;
  legacy.id = std::move(id);
  legacy.display_name = "Ada Lovelace";
  legacy.email_address = std::move(address);
  legacy.imap_host = "imap.example.org";
  legacy.imap_port = 993;
  legacy.imap_tls = TlsMode::Implicit;
  legacy.smtp_host = "smtp.example.org";
  legacy.smtp_port = 587;
  legacy.smtp_tls = TlsMode::StartTlsRequired;
  legacy.username = "ada";
  return legacy;
}

MailboxRecord mailbox_record(const Uuid& account_id, std::string remote_name, std::int64_t now) {
  MailboxRecord record;
  record.id = new_uuid_v4();
  record.account_id = account_id;
  // Copied before the next line moves the name away; swapping the two would leave the display name
  // unspecified.
  record.display_name = remote_name;
  record.remote_identifier = std::move(remote_name);
  record.special_use = SpecialUse::Custom;
  record.delimiter = U'/';
  record.attributes = {"\\HasNoChildren"};
  record.sync_state = MailboxSyncState::NeverSynced;
  record.created_at = now;
  record.updated_at = now;
  return record;
}

MessageRecord message_record(const Uuid& account_id, const Uuid& mailbox_id, std::optional<std::uint32_t> uid,
                             std::optional<std::string> message_id_header) {
  MessageRecord record;
  record.id = new_uuid_v4();
  record.account_id = account_id;
  record.mailbox_id = mailbox_id;
  record.remote_uid = uid;
  record.message_id_header = std::move(message_id_header);
  // Each record gets a thread of its own, so a test that wants several messages in one thread must
  // set this itself.
  record.thread_id = new_uuid_v4();
  record.subject = "Quarterly budget review";
  record.sender = new_mailbox_address(std::string("Grace Hopper"), "grace", "navy.example");
  record.recipients.to = {new_mailbox_address(std::nullopt, "ada", "example.org")};
  record.date_received = 1700000000;
  record.date_sent = 1699999990;
  record.flags.seen = true;
  record.size_bytes = 2048;
  record.body_state = BodyState::Downloaded;
  record.body = MessageBody{std::string("Please find the numbers attached."), std::string("<p>Please</p>")};
  record.created_at = 1700000001;
  record.updated_at = 1700000001;
  return record;
}

void StoreTest::SetUp() {
  dir_.emplace();
  master_ = test_master_key();
  auto opened = open_database(dir_->path() / "data", key_view(master_));
  // On failure this returns with the store handles still empty; gtest still calls TearDown, which
  // copes with empty optionals.
  ASSERT_TRUE(opened.has_value()) << opened.error().diagnostic.value_or("");
  db_ = *opened;
  accounts_.emplace(new_accounts_store(db_, key_view(master_)));
  mailboxes_.emplace(new_mailboxes_store(db_, key_view(master_)));
  messages_.emplace(new_messages_store(db_, key_view(master_)));
  outbox_.emplace(new_outbox_store(db_, key_view(master_)));
  changes_.emplace(new_change_queue_store(db_, key_view(master_)));
}

void StoreTest::TearDown() {
  close_all();
  dir_.reset();
}

// Drops the stores, which were built from the database reference, before the reference itself. A
// test may call this early to inspect the file, and TearDown then repeats it on empty handles.
void StoreTest::close_all() {
  accounts_.reset();
  mailboxes_.reset();
  messages_.reset();
  outbox_.reset();
  changes_.reset();
  db_.reset();
}

Uuid StoreTest::add_account(std::string address) {
  const Uuid id = new_uuid_v4();
  auto inserted = insert_legacy_accounts(*accounts_, {legacy_account(id.to_string(), std::move(address))}, 1000);
  EXPECT_TRUE(inserted.has_value());
  return id;
}

Uuid StoreTest::add_mailbox(const Uuid& account_id, std::string remote_name) {
  // The name is passed by copy because the lookup below needs it again.
  auto record = mailbox_record(account_id, remote_name);
  EXPECT_TRUE(upsert_mailbox(*mailboxes_, record).has_value());
  // The id is read back from the store, since an upsert that meets an existing row may keep that
  // row's id instead of the new one in the record.
  auto found = find_mailbox_by_remote_name(*mailboxes_, account_id, remote_name);
  EXPECT_TRUE(found.has_value() && found->has_value());
  return (*found)->id;
}

}  // namespace larkspine::mail::store::testing
