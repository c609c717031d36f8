#pragma once

// The write-ahead log copied back into the database file on a thread of its
// own, through a second connection of the same file. Left to the writing
// connection, SQLite copies it inline at the commit that passes its page
// threshold, and every writer (and every command waiting for the database
// mutex) waits for that copy. A passive checkpoint runs beside the writer and
// needs neither the mutex nor a decryption: the log holds the pages already
// encrypted, as the file does.

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace larkspine::mail::store::detail {

// Log pages after which a commit asks for a checkpoint (SQLite's own default).
inline constexpr int kCheckpointPages = 1000;

class Checkpointer {
 public:
  // Takes over `connection`, a keyed second connection of the same file.
  explicit Checkpointer(sqlite3* connection);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Lets a checkpoint in progress end, then closes the connection.
  ~Checkpointer();

  // Asks for a checkpoint; returns at once. Called by the writing connection's
  // commit hook.
  void request() noexcept;
  // Installs the commit hook on the writing connection in place of SQLite's
  // inline checkpoints.
  void take_over_checkpoints_of(sqlite3* writer) noexcept;

 private:
  void run();

  sqlite3* connection_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace larkspine::mail::store::detail
