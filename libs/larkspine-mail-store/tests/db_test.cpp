/*
 * Runs open_database against real files in temporary directories, then checks the outcome both
 * through the store's own functions and through SQL. New, wrongly keyed, too new, blocked and
 * older files are prepared first, several of them with a raw keyed connection that is gone again
 * before the store opens the file. Refused opens are checked to leave the file as it was, and
 * migrations to keep rows and sealed values. The later tests use an open store for the order in
 * which lock waiters are served, the copying back of the log, plaintext on disk and cascading
 * deletes.
 */
#include <larkspine/testing/waits.hpp>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/store/error_record.hpp"
#include "larkspine/mail/store/mailboxes.hpp"
#include "larkspine/mail/store/outbox.hpp"
#include "larkspine/mail/store/search.hpp"
#include "sql/schema.hpp"
#include "sql/sealing.hpp"
#include "sql/statement.hpp"
#include "store_fixture.hpp"

namespace larkspine::mail::store::testing {
namespace {

// Keeps the connection locked until it returns, so the names are copied into a set that outlives
// both the statement and the lock. The set also drops the order of sqlite_master, which lets
// callers compare whole sets.
std::set<std::string> schema_names(const DatabaseRef& db, std::string_view type) {
  std::set<std::string> names;
  LockedConnection conn = db->lock();
  auto stmt = Statement::prepare(conn.get(), "SELECT name FROM sqlite_master WHERE type = ?1");
  EXPECT_TRUE(stmt.has_value());
  // Parameters count from 1 and result columns from 0, as in SQLite's own interface, hence the 1
  // here and the 0 in the loop below.
  EXPECT_TRUE(stmt->bind_text(1, type).has_value());
  while (*stmt->step()) names.insert(*stmt->column_text(0));
  return names;
}

// A keyed raw connection on a file, for preparing states the store never writes.
struct RawConnection {
  // Owned by this object: opened in the constructor, closed in the destructor. Tests that prepare
  // a state keep the object in a block of its own, so that the file is closed before open_database
  // gets it.
  sqlite3* db = nullptr;
  // Derives the Database key from the master key and hands it over as hex in the x'...' form,
  // which SQLCipher takes as raw key bytes and not as a passphrase. The key has to be set before
  // the first statement that reads the file. Opening reads nothing yet, so a wrong key would only
  // show at that first read.
  RawConnection(const std::filesystem::path& file, const std::array<std::uint8_t, 32>& master) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    auto key = detail::derive_store_key(key_view(master), detail::StoreDomain::Database);
    auto hex = crypto::hex_encode_secret(std::span<const std::uint8_t>(key.data(), key.size()));
    const std::string sql = "PRAGMA key = \"x'" + std::string(hex.as_string_view()) + "'\";";
    EXPECT_TRUE(exec_single(db, sql).has_value());
  }
  ~RawConnection() { sqlite3_close(db); }
  // The ASSERT leaves only this method. A failing statement marks the test as failed, but the
  // calling test goes on with its next line.
  void exec(std::string_view sql) {
    auto ran = exec_batch(db, sql);
    ASSERT_TRUE(ran.has_value()) << ran.error().text;
  }
  // Reads the first column of the first row, so the query has to return at least one row; further
  // rows are not looked at.
  std::int64_t integer(std::string_view sql) {
    auto stmt = Statement::prepare(db, sql);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(*stmt->step());
    return *stmt->column_int64(0);
  }
};

TEST(OpenDatabase, FreshDirectoryIsCreatedAndMigratedToTheCurrentVersion) {
  TempDir dir;
  const auto master = test_master_key();
  // None of the three levels exists yet, so the open has to create the whole chain and not just
  // the last folder.
  const auto data_dir = dir.path() / "a" / "b" / "c";
  auto db = open_database(data_dir, key_view(master));
  ASSERT_TRUE(db.has_value());

  EXPECT_EQ(query_int(*db, "PRAGMA user_version"), 3);
  EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_text(*db, "PRAGMA cipher_memory_security"), "1");
  // Masking with perms::all leaves the nine read, write and execute bits, so a set-group or sticky
  // bit inherited from the parent does not matter. What remains has to be exactly 0700.
  EXPECT_EQ(std::filesystem::status(data_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  const std::set<std::string> expected_tables = {"accounts",
                                                 "mailboxes",
                                                 "messages",
                                                 "attachments",
                                                 "contacts",
                                                 "contact_address_index",
                                                 "contact_key_history",
                                                 "openpgp_keys",
                                                 "autocrypt_peers",
                                                 "outbox",
                                                 "outbox_messages",
                                                 "change_queue",
                                                 "conversation_state",
                                                 "remote_content_allowances",
                                                 "audit_events",
                                                 "settings",
                                                 "vault_envelopes",
                                                 "keychain_items",
                                                 "schema_version"};
  auto tables = schema_names(*db, "table");
  // Checked one way only: each expected table must exist, but further ones, such as the helper
  // tables a full-text index brings along, do not fail the test. A new table in the schema
  // therefore has to be added to the list by hand.
  for (const auto& name : expected_tables) EXPECT_TRUE(tables.contains(name)) << name;
  EXPECT_TRUE(tables.contains("message_search"));
  std::set<std::string> named_indexes;
  for (const auto& name : schema_names(*db, "index")) {
    // SQLite makes indexes with this prefix by itself for UNIQUE and PRIMARY KEY constraints.
    // Leaving them out makes the count below cover only indexes created by name.
    if (!name.starts_with("sqlite_autoindex")) named_indexes.insert(name);
  }
  EXPECT_EQ(named_indexes.size(), 10u);
  // An exact comparison, unlike the one for tables: a second trigger fails the test as well as a
  // missing one.
  EXPECT_EQ(schema_names(*db, "trigger"), std::set<std::string>{"messages_search_delete"});

  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM schema_version"), 3);
  for (const char* version : {"1", "2", "3"}) {
    // A missing row cannot pass for a 0 here, because query_int gives no value when the query
    // returns no row.
    EXPECT_EQ(query_int(*db, "SELECT applied_at FROM schema_version WHERE version = ?1", {version}), 0) << version;
  }
  for (const auto& name : expected_tables) {
    // The one table that is not empty after a fresh open: it holds a row for each of the three
    // migrations.
    if (name == "schema_version") continue;
    EXPECT_EQ(query_int(*db, "SELECT count(*) FROM " + name), 0) << name;
  }
}

TEST(OpenDatabase, ReopeningAtTheCurrentVersionChangesNothing) {
  TempDir dir;
  const auto master = test_master_key();
  { ASSERT_TRUE(open_database(dir.path(), key_view(master)).has_value()); }
  // Read after the block above has closed the database. While it is open in WAL mode, recent pages
  // may be in the log and not yet in mail.db, and a comparison of the file alone would miss them.
  const std::string before = read_file_bytes(dir.path() / "mail.db");
  // Guards the comparison at the end, which would also hold for two empty strings.
  ASSERT_FALSE(before.empty());
  {
    auto again = open_database(dir.path(), key_view(master));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(query_int(*again, "PRAGMA user_version"), 3);
  }
  // The second handle is closed by now too, so a write made during the reopen would have been
  // copied from the log into the file and would show as a difference.
  EXPECT_EQ(read_file_bytes(dir.path() / "mail.db"), before);
}

TEST(OpenDatabase, WrongKeyAndForeignFileFailWithoutTouchingTheFile) {
  TempDir dir;
  { ASSERT_TRUE(open_database(dir.path() / "real", key_view(test_master_key(1))).has_value()); }
  std::filesystem::create_directories(dir.path() / "foreign");
  {
    std::ofstream out(dir.path() / "foreign" / "mail.db", std::ios::binary);
    // 30 characters written 512 times give 15,360 bytes, so the file is refused for its content
    // and not merely for being too short.
    for (int i = 0; i < 512; ++i) out << "definitely not an SQLite page ";
  }

  for (const char* sub : {"real", "foreign"}) {
    const auto file = dir.path() / sub / "mail.db";
    const std::string before = read_file_bytes(file);
    // Made anew in each round, so the event logged for the first folder cannot satisfy the check
    // for the second.
    log::CaptureForTesting capture;
    auto opened = open_database(dir.path() / sub, key_view(test_master_key(2)));
    ASSERT_FALSE(opened.has_value()) << sub;
    EXPECT_EQ(opened.error().code, MailErrorKind::StorageFailure);
    // Both folders give the same diagnostic. With an encrypted file, a wrong key and a file that
    // is no database look alike: in either case the first page does not decrypt to something
    // valid.
    EXPECT_EQ(opened.error().diagnostic, "store.wrong_key_or_corrupt");
    EXPECT_EQ(opened.error().message,
              "The local mail database would not open. Its key is wrong or the file is damaged; nothing was changed.");
    auto event = capture.find("store.wrong_key_or_corrupt");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->target, "larkspine_mail_store::db");
    EXPECT_TRUE(event->field("error").has_value());
    EXPECT_EQ(read_file_bytes(file), before) << sub;
    // A log left beside the file would mean the refused open had got as far as writing.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / sub / "mail.db-wal")) << sub;
  }
}

TEST(OpenDatabase, NewerSchemaIsRefusedAndNegativeVersionIsLeftAlone) {
  TempDir dir;
  const auto master = test_master_key();
  {
    auto db = open_database(dir.path() / "newer", key_view(master));
    ASSERT_TRUE(db.has_value());
    // One above what the code knows: with the current version 3 this stores 4. The tables stay as
    // they are, so the number alone must cause the refusal.
    exec_sql(*db, "PRAGMA user_version = " + std::to_string(kSchemaVersion + 1));
  }
  const std::string before = read_file_bytes(dir.path() / "newer" / "mail.db");
  auto refused = open_database(dir.path() / "newer", key_view(master));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().diagnostic, "store.schema_from_the_future");
  EXPECT_EQ(refused.error().message, "This mail database was written by a newer Quillpost. Update the app.");
  EXPECT_EQ(read_file_bytes(dir.path() / "newer" / "mail.db"), before);

  std::filesystem::create_directories(dir.path() / "negative");
  {
    RawConnection raw(dir.path() / "negative" / "mail.db", master);
    // Writing user_version is enough to turn the new file into a real encrypted database, though
    // one without a table. SQLite stores the number as a signed value, so -1 reads back as -1.
    raw.exec("PRAGMA user_version = -1;");
  }
  auto negative = open_database(dir.path() / "negative", key_view(master));
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(query_int(*negative, "PRAGMA user_version"), -1);
  // The open succeeds, but no migration has run: a negative version is not treated like 0, which
  // would have created the tables.
  EXPECT_EQ(query_int(*negative, "SELECT count(*) FROM sqlite_master"), 0);
}

TEST(OpenDatabase, FailedMigrationLeavesVersionZeroAndNoTable) {
  TempDir dir;
  const auto master = test_master_key();
  const auto file = dir.path() / "mail.db";
  {
    // A table of the last CREATE of the script makes the batch fail near its end.
    RawConnection raw(file, master);
    raw.exec("CREATE TABLE schema_version (x INTEGER);");
  }
  auto opened = open_database(dir.path(), key_view(master));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().diagnostic, "store.migration_0001_failed");

  RawConnection raw(file, master);
  // Still 0, so the file counts as not migrated; the version may only move together with the
  // tables of its step.
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 0);
  // The one entry left is the table put there by hand. The tables the script had created before it
  // reached the clash have been rolled back.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master"), 1);
}

// A data folder written by version 1 of the store (data/mail-v1.db, keyed
// with test_master_key(): one account and its Inbox) gains the keychain
// record and reads as before; a version-2 step that fails leaves it at
// version 1.
TEST(OpenDatabase, VersionOneFileIsMigratedToTheCurrentVersionKeepingItsRows) {
  TempDir dir;
  const auto master = test_master_key();
  const auto file = dir.path() / "mail.db";
  std::filesystem::copy_file(std::filesystem::path(LARKSPINE_TEST_DATA_DIR) / "mail-v1.db", file);
  // copy_file takes over the permissions of its source. From a read-only source tree the copy
  // would be read-only too, and the migration could not write to it.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    RawConnection raw(file, master);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name = 'keychain_items'"), 0);
    // The step fails on a table of its name: nothing of it stays.
    raw.exec("CREATE TABLE keychain_items (x INTEGER);");
  }
  auto failed = open_database(dir.path(), key_view(master));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().diagnostic, "store.migration_0002_failed");
  {
    RawConnection raw(file, master);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM schema_version"), 1);
    // Removes the obstacle and nothing else, so the next open shows that a failed step can be run
    // again on the same file.
    raw.exec("DROP TABLE keychain_items;");
  }

  auto db = open_database(dir.path(), key_view(master));
  ASSERT_TRUE(db.has_value()) << format_mail_error(db.error());
  EXPECT_EQ(query_int(*db, "PRAGMA user_version"), 3);
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM schema_version"), 3);
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM keychain_items"), 0);

  // The rows as version 1 was given them, their sealed fields opened.
  auto account = account_from_legacy({"3f2c7a9e-0000-4000-8000-000000000001", "Ann", "ann@example.org", "127.0.0.1",
                                      993, TlsMode::Implicit, "127.0.0.1", 465, TlsMode::Implicit, "ann"},
                                     5);
  ASSERT_TRUE(account.has_value());
  AccountsStore accounts = new_accounts_store(*db, key_view(master));
  auto listed = list_accounts(accounts);
  ASSERT_TRUE(listed.has_value());
  // Compares whole records, so a field lost or changed on the way fails here, not only a missing
  // row.
  EXPECT_EQ(*listed, std::vector<AccountRecord>{*account});
  MailboxesStore mailboxes = new_mailboxes_store(*db, key_view(master));
  auto inbox = find_mailbox_by_remote_name(mailboxes, account->id, "INBOX");
  ASSERT_TRUE(inbox.has_value());
  // Two levels: the outer value says that the lookup worked, the inner one that a folder of this
  // name exists.
  ASSERT_TRUE(inbox->has_value());
  EXPECT_EQ((*inbox)->id, *parse_uuid("3f2c7a9e-0000-4000-8000-0000000000a1"));
  EXPECT_EQ((*inbox)->display_name, "Inbox");
  EXPECT_EQ((*inbox)->special_use, SpecialUse::Inbox);
  EXPECT_EQ((*inbox)->delimiter, U'/');
  EXPECT_EQ((*inbox)->uid_validity, 1234u);
  EXPECT_EQ((*inbox)->last_uid, 17u);
  EXPECT_EQ((*inbox)->sync_state, MailboxSyncState::Synced);
  // The account predates the record: nothing claims its items for a clean-up.
  auto unused = keychain_items_without_account(accounts);
  ASSERT_TRUE(unused.has_value());
  EXPECT_TRUE(unused->empty());
}

// A file of version 2 holds each queued message in its outbox row. Its rows
// come through the step to version 3 whole: the messages in their own table,
// sealed as they were, the rows as they read before, each claim handing out
// its own message; a row that never had a message stays without one.
TEST(OpenDatabase, VersionTwoOutboxRowsAreMigratedWithTheirMessages) {
  TempDir dir;
  const auto master = test_master_key();
  const auto file = dir.path() / "mail.db";
  std::filesystem::copy_file(std::filesystem::path(LARKSPINE_TEST_DATA_DIR) / "mail-v1.db", file);
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const Uuid account = *parse_uuid("3f2c7a9e-0000-4000-8000-000000000001");
  // Sealed outbox fields use the Drafts key, while the file itself is encrypted with the Database
  // key. Both come from the same master key, and RawConnection derives the second one itself.
  const auto key = detail::derive_store_key(key_view(master), detail::StoreDomain::Drafts);
  // Table name, field name and row id go into the seal along with the text, so callers pass the
  // very id they insert. The message is sealed here under "outbox" and has to open after its move
  // to outbox_messages, without the migration sealing it again.
  auto seal = [&](const Uuid& id, std::string_view field, std::string_view text) {
    auto sealed = detail::seal_value(key.view(), "outbox", field, id, text);
    EXPECT_TRUE(sealed.has_value());
    // An ASSERT cannot be used in a lambda that returns a value. A failed seal is recorded by the
    // EXPECT above, and the empty string only lets the test go on.
    return sealed.value_or("");
  };
  struct Row {
    Uuid id;
    const char* status;
    std::optional<std::string> message;
    std::string recipients;
    std::uint32_t attempts;
    std::optional<std::int64_t> next_attempt_at;
    bool with_error;
  };
  // Longer than a page, so that the move takes a chain of overflow pages.
  const std::string long_body(300'000, 'q');
  // Each row covers another stored form. The first has a long message, a draft reference and an
  // error; the second carries a submission step and null draft fields; the third has no message
  // and keeps its recipients as a bare list without the object around it. The reader has to accept
  // both forms of recipients.
  const std::vector<Row> rows = {
      {new_uuid_v4(), "Queued", "From: ann@example.org\r\n\r\n" + long_body,
       R"({"recipients":[{"recipient":"bob@example.org","state":"Pending","smtp_code":null,"detail":null}],)"
       R"("draft_mailbox":"Drafts","draft_uid_validity":7,"draft_uid":42})",
       1, 500, true},
      {new_uuid_v4(), "Accepted", "From: ann@example.org\r\n\r\ndelivered",
       R"({"recipients":[{"recipient":"cy@example.org","state":"Accepted","smtp_code":250,"detail":null}],)"
       R"("draft_mailbox":null,"draft_uid_validity":null,"draft_uid":null,"submission":"data_accepted"})",
       1, 600, false},
      {new_uuid_v4(), "Failed", std::nullopt,
       R"([{"recipient":"dee@example.org","state":"PermanentFailure","smtp_code":550,"detail":"no such user"}])", 3,
       std::nullopt, false},
  };
  const MailError last_error = with_diagnostic(new_mail_error(MailErrorKind::SmtpUnavailable), "smtp.connect.timeout");
  {
    // The step to version 2 is run by hand, because open_database would not stop there but go
    // straight on to version 3. The block closes the connection before the store opens the file.
    RawConnection raw(file, master);
    // Version 2 as its migration left it.
    raw.exec(std::string(schema_upgrade_script(2)) + "\nPRAGMA user_version = 2;");
    for (const Row& row : rows) {
      // The literals 100 and 120 are created_at and updated_at. They are expected back unchanged
      // below, so the migration must not put a time of its own on the rows it moves.
      auto stmt = Statement::prepare(
          raw.db,
          "INSERT INTO outbox (id, account_id, message_id, status, raw_message_sealed, recipients_sealed, attempts, "
          "next_attempt_at, last_error_sealed, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
          "100, 120)");
      ASSERT_TRUE(stmt.has_value());
      const std::optional<std::string> message =
          row.message ? std::optional(seal(row.id, "raw_message", *row.message)) : std::nullopt;
      const std::optional<std::string> error =
          row.with_error ? std::optional(seal(row.id, "last_error", *encode_mail_error_json("outbox", last_error)))
                         : std::nullopt;
      const std::string sealed_recipients = seal(row.id, "recipients", row.recipients);
      // The chain stops at the first bind that fails, and the row is then not inserted. The
      // numbers follow the ?1 to ?9 of the statement.
      ASSERT_TRUE(stmt->bind_text(1, row.id.to_string()) && stmt->bind_text(2, account.to_string()) &&
                  stmt->bind_text(3, new_uuid_v4().to_string()) && stmt->bind_text(4, row.status) &&
                  stmt->bind_optional_blob_text(5, message) && stmt->bind_blob_text(6, sealed_recipients) &&
                  stmt->bind_int64(7, row.attempts) && stmt->bind_optional_int64(8, row.next_attempt_at) &&
                  stmt->bind_optional_blob_text(9, error));
      ASSERT_TRUE(stmt->run().has_value());
    }
  }

  auto db = open_database(dir.path(), key_view(master));
  ASSERT_TRUE(db.has_value()) << format_mail_error(db.error());
  EXPECT_EQ(query_int(*db, "PRAGMA user_version"), 3);
  // The old column has to be gone and not just unused; otherwise the message would be stored
  // twice.
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM pragma_table_info('outbox') WHERE name = 'raw_message_sealed'"), 0);
  // Two for three rows: the failed row had no message, and the migration must not make an empty
  // one for it.
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM outbox_messages"), 2);
  EXPECT_EQ(query_int(*db, "PRAGMA foreign_key_check"), std::nullopt);
  EXPECT_EQ(query_text(*db, "PRAGMA integrity_check"), "ok");

  OutboxStore outbox = new_outbox_store(*db, key_view(master));
  for (const Row& row : rows) {
    auto entry = get_outbox_entry(outbox, row.id);
    ASSERT_TRUE(entry.has_value()) << row.status << ": " << entry.error().diagnostic.value_or("");
    EXPECT_EQ(outbox_status_name(entry->status), row.status);
    // The expected value comes from decoding the JSON that was sealed above, so this checks that
    // the stored text arrived whole, for the object form and the bare list alike.
    EXPECT_EQ(entry->recipients, decode_stored_recipients_json(row.recipients)->recipients) << row.status;
    EXPECT_EQ(entry->attempts, row.attempts);
    EXPECT_EQ(entry->next_attempt_at, row.next_attempt_at);
    EXPECT_EQ(entry->last_error, row.with_error ? std::optional(last_error) : std::nullopt);
    EXPECT_EQ(entry->created_at, 100);
    EXPECT_EQ(entry->updated_at, 120);
  }
  // Draft and submission fields are held inside the recipients JSON, not in columns of their own,
  // so they survive only if that text does.
  EXPECT_EQ(get_outbox_entry(outbox, rows[0].id)->draft_uid, 42u);
  EXPECT_EQ(get_outbox_entry(outbox, rows[1].id)->submission, SubmissionStep::DataAccepted);

  // 600 is exactly the next_attempt_at of the accepted row: an entry is due at its time, not only
  // after it.
  auto owed = claim_delivered_outbox_entry(outbox, account, 0, 600);
  ASSERT_TRUE(owed.has_value() && owed->has_value());
  EXPECT_EQ((*owed)->entry.id, rows[1].id);
  EXPECT_EQ((*owed)->raw_message, rows[1].message);
  // The same limit for the queued row, due at 500. Its message is the one of more than 300,000
  // characters, so this also shows that the overflow pages were moved completely.
  auto due = claim_next_outbox_entry(outbox, account, 500);
  ASSERT_TRUE(due.has_value() && due->has_value());
  EXPECT_EQ((*due)->entry.id, rows[0].id);
  EXPECT_EQ((*due)->raw_message, rows[0].message);
  // Long after both times there is nothing left to send: the queued row is already claimed, and
  // neither the accepted nor the failed row is handed out by this function.
  EXPECT_FALSE(claim_next_outbox_entry(outbox, account, 100000)->has_value());
}

TEST(OpenDatabase, CannotCreateDataDirectory) {
  TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  // The parent is a plain file, so creating a folder below it fails whatever rights the test runs
  // with. A folder made read-only would not stop a privileged user.
  auto opened = open_database(dir.path() / "file" / "sub", key_view(test_master_key()));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().diagnostic, "store.create_dir_failed");
}

// A long write releases the database between its chunks and asks for it
// again at once; commands already waiting must get it first, every round.
TEST(DatabaseLock, WaitingCallersGetItBeforeTheHolderTakesItBack) {
  TempDir dir;
  const auto master = test_master_key();
  auto db = open_database(dir.path(), key_view(master));
  ASSERT_TRUE(db.has_value());
  constexpr int kWaiters = 3;
  std::atomic<int> served{0};
  // Held in an optional so that the lock can be given up and taken again at a chosen moment,
  // without leaving the scope.
  std::optional<LockedConnection> held((*db)->lock());
  std::vector<std::thread> waiters;
  for (int round = 0; round < kWaiters; ++round) {
    waiters.emplace_back([&] {
      LockedConnection conn = (*db)->lock();
      // Counted while the lock is held. Once the main thread has the lock back, the count of a
      // waiter served before it is certain to be visible.
      served.fetch_add(1);
    });
    // Long enough for the new waiter to be queued behind the holder.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    held.reset();
    // Asks again with no pause, which is the hard case: a plain mutex may let the running thread
    // take the lock back before the waiter has woken. This call should return only after the
    // waiter has had its turn.
    held.emplace((*db)->lock());
    // In round 0 the count has to be 1, in round 1 it has to be 2, and so on. An EXPECT is needed
    // here: an ASSERT would leave the test with unjoined threads, and destroying those ends the
    // whole process.
    EXPECT_EQ(served.load(), round + 1) << "round " << round;
  }
  // Released before the joins. If a waiter were still blocked, joining it while holding the lock
  // would hang the test instead of failing it.
  held.reset();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(served.load(), kWaiters);
}

class CheckpointTest : public StoreTest {};

// Writes past the log's checkpoint threshold are copied back into the file
// while the database stays open (by the second connection, not at the
// writer's commits), every row survives a reopen, and the close removes the
// log.
TEST_F(CheckpointTest, TheLogIsCopiedBackWhileOpenAndNothingIsLost) {
  const Uuid account = add_account();
  const Uuid mailbox = add_mailbox(account, "INBOX");
  // Measures mail.db alone, without the log, so it grows only when pages are copied back.
  const auto file_size = [&] { return std::filesystem::file_size(db_path()); };
  const std::uintmax_t before = file_size();
  std::vector<MessageRecord> records;
  constexpr std::uint32_t kMessages = 400;
  for (std::uint32_t uid = 1; uid <= kMessages; ++uid) {
    MessageRecord record = message_record(account, mailbox, uid);
    // 400 bodies of 16 KiB make 6,553,600 bytes, or 6.25 MiB. The letter changes with the UID,
    // from 'b' for 1 round to 'a' for 26, so neighbouring messages differ.
    record.body = MessageBody{std::string(16 * 1024, static_cast<char>('a' + uid % 26)), std::nullopt};
    records.push_back(std::move(record));
  }
  for (const UpsertResult& written : upsert_messages(*messages_, records)) ASSERT_TRUE(written.has_value());

  // Over 6 MiB of pages went to the log: the file grows once they are copied.
  const auto deadline = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(30));
  // The copying is not part of the upsert call, so the test polls for it. The limit of 4 MiB stays
  // below the 6.25 MiB written, because the last pages may still be in the log when the file has
  // grown enough.
  while (file_size() < before + 4 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(file_size(), before + 4 * 1024 * 1024);

  close_all();
  EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-wal"));
  auto reopened = open_database(db_path().parent_path(), key_view(master_));
  ASSERT_TRUE(reopened.has_value());
  // Counted on a new handle after the log is gone, so the rows can only come from the main file.
  EXPECT_EQ(query_int(*reopened, "SELECT count(*) FROM messages"), kMessages);
}

class RawFileTest : public StoreTest {};

TEST_F(RawFileTest, FileOnDiskHoldsNoStoredPlaintext) {
  const Uuid account = add_account("sentinel.address@example.org");
  const Uuid mailbox = add_mailbox(account, "SentinelFolderName");
  // Each value that could leak gets a marker of its own: address, folder name, message id,
  // subject, body, recipient and queued message. The searches below look for what the markers have
  // in common.
  auto message = message_record(account, mailbox, 1, std::string("<sentinel-msgid@example.org>"));
  message.subject = "SentinelSubjectLine";
  message.body = MessageBody{std::string("SentinelBodyText"), std::nullopt};
  message.recipients.to = {new_mailbox_address(std::nullopt, "sentinel.recipient", "example.net")};
  ASSERT_TRUE(upsert_message(*messages_, message).has_value());
  OutboxEntry entry;
  entry.id = new_uuid_v4();
  entry.account_id = account;
  entry.message_id = new_uuid_v4();
  entry.recipients = {RecipientOutcome{"sentinel.outbox@example.net", RecipientState::Pending, {}, {}}};
  ASSERT_TRUE(enqueue_outbox_message(*outbox_, entry, "Subject: SentinelOutboxMessage\r\n\r\nhi").has_value());

  // The values are readable through the store ...
  auto stored = get_message(*messages_, message.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->subject, "SentinelSubjectLine");
  // ... and the full-text index holds them, inside the encrypted file.
  auto ids =
      search_message_ids(*messages_, {account, mailbox, build_free_text_expression("SentinelBodyText"), {}, {}, 10});
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->size(), 1u);

  // Closed first, so that the rows are really in the file and not in memory or in a log still in
  // use.
  close_all();
  std::string bytes = read_file_bytes(db_path());
  bytes += read_file_bytes(db_path().string() + "-wal");
  // Makes sure there is something to search; in an empty string no marker would be found either.
  ASSERT_GT(bytes.size(), 4096u);
  // The search is case-sensitive, hence both spellings of the marker. "SQLite format" is how an
  // unencrypted database file begins, so finding it would mean that the header itself is readable.
  for (const char* plain : {"sentinel", "Sentinel", "example.org", "SQLite format", "Quarterly", "Grace Hopper"}) {
    EXPECT_EQ(bytes.find(plain), std::string::npos) << plain;
  }
}

TEST_F(RawFileTest, DeletingAnAccountCascadesThroughEveryArea) {
  const Uuid account = add_account();
  const Uuid other = add_account("bob@example.org");
  const Uuid mailbox = add_mailbox(account, "INBOX");
  const Uuid other_mailbox = add_mailbox(other, "INBOX");
  ASSERT_TRUE(upsert_message(*messages_, message_record(account, mailbox, 1)).has_value());
  ASSERT_TRUE(upsert_message(*messages_, message_record(other, other_mailbox, 1)).has_value());
  OutboxEntry entry;
  entry.id = new_uuid_v4();
  entry.account_id = account;
  entry.message_id = new_uuid_v4();
  ASSERT_TRUE(enqueue_outbox_message(*outbox_, entry, "raw").has_value());
  ASSERT_TRUE(enqueue_change(*changes_, account, change::Delete{new_uuid_v4()}, 5).has_value());

  // An unknown id is an ordinary false, not an error. Since the result is compared with false, a
  // returned error would fail the check.
  EXPECT_EQ(delete_account(*accounts_, new_uuid_v4()), false);
  EXPECT_EQ(delete_account(*accounts_, account), true);
  EXPECT_EQ(delete_account(*accounts_, account), false);
  // The search index is on the list with the tables: entries left there would let a search return
  // ids of messages that no longer exist.
  for (const char* table : {"mailboxes", "messages", "outbox", "change_queue", "message_search"}) {
    EXPECT_EQ(
        query_int(db_, std::string("SELECT count(*) FROM ") + table + " WHERE account_id = ?1", {account.to_string()}),
        0)
        << table;
  }
  // One row is left in each, the message of the other account, so the delete did not reach beyond
  // the account it was given.
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM message_search"), 1);
}

}  // namespace
}  // namespace larkspine::mail::store::testing
