// The encrypted database mail.db: open, key, check, migrate, and the one
// shared connection behind its mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "larkspine/crypto/secret_bytes.hpp"
#include "larkspine/mail/core/error.hpp"

struct sqlite3;

namespace larkspine::mail::store {

inline constexpr std::string_view kDatabaseFileName = "mail.db";
inline constexpr std::int64_t kSchemaVersion = 3;
inline constexpr int kBusyTimeoutMs = 5000;

class Database;
class StatementCache;
namespace detail {
class Checkpointer;
}
// The counted reference every store handle holds.
using DatabaseRef = std::shared_ptr<Database>;

// The database mutex: handed on in the order it was asked for. A writer that
// releases it between chunks of a long write and asks again at once queues
// behind the commands already waiting, instead of taking it back before they
// wake (which std::mutex allows), so a command waits for at most the chunk in
// progress. Like std::mutex it has no poisoned state.
class DatabaseMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex state_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The connection while the database mutex is held. Every statement of the
// store runs through one of these; it must not outlive its Database.
class LockedConnection {
 public:
  [[nodiscard]] sqlite3* get() const noexcept { return db_; }
  // Set once the first write on this connection has brought the full-text
  // index's settings up to date.
  [[nodiscard]] bool& search_settings_checked() const noexcept { return *search_settings_checked_; }
  // The connection's reused statements (the write path's).
  [[nodiscard]] StatementCache& statements() const noexcept { return *statements_; }
  // The thread that copies the log back into the file; none when the writer
  // copies it itself.
  [[nodiscard]] detail::Checkpointer* checkpointer() const noexcept { return checkpointer_; }

 private:
  friend class Database;
  LockedConnection(std::unique_lock<DatabaseMutex> lock, sqlite3* db, bool* search_settings_checked,
                   StatementCache* statements, detail::Checkpointer* checkpointer) noexcept
      : lock_(std::move(lock)),
        db_(db),
        search_settings_checked_(search_settings_checked),
        statements_(statements),
        checkpointer_(checkpointer) {}

  std::unique_lock<DatabaseMutex> lock_;
  sqlite3* db_;
  bool* search_settings_checked_;
  StatementCache* statements_;
  detail::Checkpointer* checkpointer_;
};

// One SQLCipher connection behind one mutex; closed with the last reference.
class Database {
 public:
  explicit Database(sqlite3* connection);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Blocks until the mutex is free and every earlier caller has had it. A
  // holder that failed never keeps others out.
  [[nodiscard]] LockedConnection lock();

  // From now on the log is copied back into the file by `checkpointer`, off
  // the writer's commits; none keeps SQLite's inline copies.
  void hand_checkpoints_to(std::unique_ptr<detail::Checkpointer> checkpointer);

 private:
  DatabaseMutex mutex_;
  sqlite3* connection_;
  std::unique_ptr<detail::Checkpointer> checkpointer_;
  bool search_settings_checked_ = false;
  std::unique_ptr<StatementCache> statements_;
};

// Creates the directory, opens and keys <data_dir>/mail.db, checks the key,
// sets the pragmas and migrates the schema. The master key is only borrowed.
[[nodiscard]] Result<DatabaseRef> open_database(const std::filesystem::path& data_dir, crypto::KeyView master_key);

}  // namespace larkspine::mail::store
