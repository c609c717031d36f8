#include "larkspine/mail/store/db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "db/checkpointer.hpp"
#include "larkspine/mail/core/log.hpp"
#include "sql/schema.hpp"
#include "sql/sealing.hpp"
#include "sql/statement.hpp"
#include "sql/statement_cache.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

constexpr std::string_view kKeyCheckSql = "SELECT count(*) FROM sqlite_master";

MailError db_failure(std::string_view code, std::string_view underlying) {
  log::error(detail::kTargetDb, code, {{"error", std::string(underlying)}});
  return storage_failure_error(code);
}

// Closes a connection that has not been handed to a Database yet.
struct ConnectionGuard {
  sqlite3* db = nullptr;
  ~ConnectionGuard() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
  sqlite3* release() { return std::exchange(db, nullptr); }
};

// PRAGMA key = "x'<64 hex digits>'"; built, run and wiped in a wiping buffer.
SqlResult<void> run_key_statement(sqlite3* db, crypto::KeyView key) {
  constexpr std::string_view kHead = "PRAGMA key = \"x'";
  constexpr std::string_view kTail = "'\";";
  crypto::SecretBytes hex = crypto::hex_encode_secret(key);
  crypto::SecretBytes statement(kHead.size() + hex.size() + kTail.size());
  std::memcpy(statement.data(), kHead.data(), kHead.size());
  std::memcpy(statement.data() + kHead.size(), hex.data(), hex.size());
  std::memcpy(statement.data() + kHead.size() + hex.size(), kTail.data(), kTail.size());
  crypto::wipe(hex.span());
  // The legacy prepare keeps no copy of the statement text in the statement.
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare(db, reinterpret_cast<const char*>(statement.data()), static_cast<int>(statement.size()),
                           &stmt, nullptr);
  crypto::wipe(statement.span());
  if (rc != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_sql_error(db));
  }
  // SQLCipher answers the key pragma with a row: step to the end.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  SqlResult<void> result;
  if (rc != SQLITE_DONE) result = std::unexpected(last_sql_error(db));
  sqlite3_finalize(stmt);
  return result;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

MailError wrong_key_or_corrupt(std::string_view underlying) {
  return with_message(db_failure("store.wrong_key_or_corrupt", underlying),
                      "The local mail database would not open. Its key is wrong or the file is damaged; "
                      "nothing was changed.");
}

MailError pragma_failed(std::string_view underlying) { return db_failure("store.pragma_failed", underlying); }

// With cipher_memory_security every release of SQLite heap memory is also a
// wipe of it (the library is built without its per-allocation mlock), so the
// connection allocates in bulk.
// Each page cache takes its pages in one allocation up to the cache's size
// (a process-wide setting, only possible before SQLite's first use).
constexpr int kPageCacheBulkKiB = 2048;
// Statement, parse and row memory of the connection comes from its lookaside
// slots first: 4 MiB, allocated once when the connection is set up. Slots of
// 8 KiB also hold a bound message body and the record built from it.
constexpr int kLookasideSlotBytes = 8192;
constexpr int kLookasideSlots = 512;

// The connection's page cache holds decrypted pages, so that a search reads
// the full-text index without decrypting it again page by page: at 100,000
// messages 64 MiB halved the two-term search against SQLite's default 2 MiB
// (16 and 32 MiB gave most of that). Pages are taken as they are first read,
// so a small store uses less.
constexpr int kPageCacheKiB = 64 * 1024;

void configure_process_allocations() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Refused (SQLITE_MISUSE) when SQLite is already in use: the default stays.
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, -kPageCacheBulkKiB);
  });
}

void configure_connection_allocations(sqlite3* db) {
  // Only an optimisation: a refusal keeps SQLite's default lookaside.
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, kLookasideSlotBytes, kLookasideSlots);
}

// "SELECT count(*) FROM sqlite_master" on a freshly keyed connection; any
// failure means a wrong key or a file that is not (or no longer) a database.
Result<void> check_database_key(sqlite3* connection) {
  auto stmt = Statement::prepare(connection, kKeyCheckSql);
  if (!stmt) return std::unexpected(wrong_key_or_corrupt(stmt.error().text));
  auto row = stmt->step();
  if (!row) return std::unexpected(wrong_key_or_corrupt(row.error().text));
  if (!*row) return std::unexpected(wrong_key_or_corrupt("key check returned no row"));
  return {};
}

// Brings the file to the current schema version, one step at a time, each
// step with its version in one exclusive transaction; holds the mutex for
// its whole run.
Result<void> migrate_schema(Database& database) {
  LockedConnection conn = database.lock();
  sqlite3* db = conn.get();

  std::int64_t version = 0;
  {
    auto stmt = Statement::prepare(db, "PRAGMA user_version");
    if (!stmt) return std::unexpected(db_failure("store.user_version_failed", stmt.error().text));
    auto row = stmt->step();
    if (!row) return std::unexpected(db_failure("store.user_version_failed", row.error().text));
    if (!*row) return std::unexpected(db_failure("store.user_version_failed", "user_version returned no row"));
    auto value = stmt->column_int64(0);
    if (!value) return std::unexpected(db_failure("store.user_version_failed", value.error().text));
    version = *value;
  }

  if (version > kSchemaVersion) {
    return std::unexpected(with_message(storage_failure_error("store.schema_from_the_future"),
                                        "This mail database was written by a newer Quillpost. Update the app."));
  }
  // A negative version is no file of ours: left alone.
  if (version < 0) return {};

  for (std::int64_t next = version + 1; next <= kSchemaVersion; ++next) {
    std::string batch = "BEGIN EXCLUSIVE;\n";
    batch += next == 1 ? schema_v1_script() : schema_upgrade_script(next);
    batch += "\nPRAGMA user_version = ";
    batch += std::to_string(next);
    batch += ";\nCOMMIT;";
    if (auto migrated = exec_batch(db, batch); !migrated) {
      // Leave no transaction open on a connection that may still be used.
      rollback_if_open(db);
      std::string number = std::to_string(next);
      if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
      return std::unexpected(db_failure("store.migration_" + number + "_failed", migrated.error().text));
    }
  }
  return {};
}

// The second connection for the checkpoints, keyed like the first; none
// when it cannot be opened, and the writer then copies its log itself.
std::unique_ptr<detail::Checkpointer> open_checkpoint_connection(const std::filesystem::path& file,
                                                                 crypto::KeyView master_key) {
  ConnectionGuard guard;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto refused = [&](std::string_view text) -> std::unique_ptr<detail::Checkpointer> {
    log::warn(detail::kTargetDb, "store.checkpoint_connection_failed", {{"error", std::string(text)}});
    return nullptr;
  };
  if (sqlite3_open_v2(file.c_str(), &guard.db, flags, nullptr) != SQLITE_OK) {
    return refused(guard.db != nullptr ? last_sql_error(guard.db).text : "open failed");
  }
  sqlite3_extended_result_codes(guard.db, 1);
  {
    crypto::SecretKey database_key = detail::derive_store_key(master_key, detail::StoreDomain::Database);
    if (auto keyed = run_key_statement(guard.db, database_key.view()); !keyed) return refused(keyed.error().text);
  }
  if (auto memory = exec_single(guard.db, "PRAGMA cipher_memory_security = ON;"); !memory) {
    return refused(memory.error().text);
  }
  {
    auto stmt = Statement::prepare(guard.db, kKeyCheckSql);
    if (!stmt) return refused(stmt.error().text);
    if (auto row = stmt->step(); !row) return refused(row.error().text);
  }
  // A checkpoint copies the log's pages as they are: it reads next to none.
  (void)exec_single(guard.db, "PRAGMA cache_size = 16;");
  try {
    auto checkpointer = std::make_unique<detail::Checkpointer>(guard.db);
    guard.release();
    return checkpointer;
  } catch (const std::system_error& error) {
    return refused(error.what());  // no thread: the guard closes the connection
  }
}

}  // namespace

void DatabaseMutex::lock() {
  std::unique_lock guard(state_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void DatabaseMutex::unlock() {
  {
    std::lock_guard guard(state_);
    ++serving_;
  }
  turn_.notify_all();
}

Database::Database(sqlite3* connection)
    : connection_(connection), statements_(std::make_unique<StatementCache>(connection)) {}

Database::~Database() {
  // Before the writer closes: as the last connection it copies the rest of
  // the log and removes it.
  if (checkpointer_) {
    sqlite3_wal_hook(connection_, nullptr, nullptr);
    checkpointer_.reset();
  }
  statements_.reset();  // its statements are finalized before the connection closes
  if (connection_ != nullptr) sqlite3_close_v2(connection_);
}

void Database::hand_checkpoints_to(std::unique_ptr<detail::Checkpointer> checkpointer) {
  if (!checkpointer) return;
  std::lock_guard lock(mutex_);
  checkpointer_ = std::move(checkpointer);
  checkpointer_->take_over_checkpoints_of(connection_);
}

LockedConnection Database::lock() {
  std::unique_lock lock(mutex_);
  return LockedConnection(std::move(lock), connection_, &search_settings_checked_, statements_.get(),
                          checkpointer_.get());
}

Result<DatabaseRef> open_database(const std::filesystem::path& data_dir, crypto::KeyView master_key) {
  std::error_code ec;
  const bool dir_existed = std::filesystem::is_directory(data_dir, ec);
  if (!dir_existed) {
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(db_failure("store.create_dir_failed", ec.message()));
    // The data directory holds the user's mail: owner only.
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
    ec.clear();
  }

  const std::filesystem::path file = data_dir / kDatabaseFileName;
  const bool file_existed = file_exists(file);
  configure_process_allocations();
  ConnectionGuard guard;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &guard.db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = guard.db != nullptr ? last_sql_error(guard.db).text : sqlite3_errstr(rc);
    return std::unexpected(db_failure("store.open_failed", text));
  }
  sqlite3_extended_result_codes(guard.db, 1);
  configure_connection_allocations(guard.db);
  rc = sqlite3_busy_timeout(guard.db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(db_failure("store.open_failed", last_sql_error(guard.db).text));

  {
    crypto::SecretKey database_key = detail::derive_store_key(master_key, detail::StoreDomain::Database);
    auto keyed = run_key_statement(guard.db, database_key.view());
    if (!keyed) return std::unexpected(db_failure("store.key_pragma_failed", keyed.error().text));
  }

  if (auto memory = exec_single(guard.db, "PRAGMA cipher_memory_security = ON;"); !memory) {
    return std::unexpected(db_failure("store.memory_security_failed", memory.error().text));
  }

  if (auto checked = check_database_key(guard.db); !checked) return std::unexpected(checked.error());

  if (auto pragmas = exec_batch(guard.db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"); !pragmas) {
    return std::unexpected(pragma_failed(pragmas.error().text));
  }
  // Only an optimisation: a refusal keeps SQLite's default cache.
  (void)exec_single(guard.db, "PRAGMA cache_size = -" + std::to_string(kPageCacheKiB) + ";");
  // The log grows while its checkpoints run beside a long write (a catch-up
  // sync); once it starts over it is cut back to this size.
  (void)exec_single(guard.db, "PRAGMA journal_size_limit = " + std::to_string(detail::kLogSizeLimitBytes) + ";");

  if (!file_existed) {
    // The new file and its WAL companions (which copy its mode) are owner only.
    ::chmod(file.c_str(), S_IRUSR | S_IWUSR);
  }

  auto database = std::make_shared<Database>(guard.release());
  if (auto migrated = migrate_schema(*database); !migrated) return std::unexpected(migrated.error());
  database->hand_checkpoints_to(open_checkpoint_connection(file, master_key));
  return database;
}

}  // namespace larkspine::mail::store
