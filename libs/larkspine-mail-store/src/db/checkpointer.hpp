#pragma once

// The write-ahead log copied back into the database file on a thread of its
// own, through a second connection of the same file. Left to the writing
// connection, SQLite copies it inline at the commit that passes its page
// threshold, and every writer (and every command waiting for the database
// mutex) waits for that copy. A passive checkpoint runs beside the writer and
// needs neither the mutex nor a decryption: the log holds the pages already
// encrypted, as the file does.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace larkspine::mail::store::detail {

// A commit asks for a checkpoint each time the log has grown by this many
// pages since the last request (SQLite's own threshold): the log keeps
// growing while a checkpoint runs beside the writer, and asking at every
// commit past the threshold would run one (and sync the file) per commit.
inline constexpr int kCheckpointPages = 1000;
// The size the log is cut back to once it starts over, and its size in pages
// (of 4096 bytes) at which the writer copies the rest itself.
inline constexpr std::int64_t kLogSizeLimitBytes = 32 * 1024 * 1024;
inline constexpr int kLogStartOverPages = static_cast<int>(kLogSizeLimitBytes / 4096);
// While the checkpoints are held back, the log may grow to this many pages
// before they go on all the same.
inline constexpr int kHeldLogPages = 4 * kLogStartOverPages;

class Checkpointer {
 public:
  // Takes over `connection`, a keyed second connection of the same file.
  explicit Checkpointer(sqlite3* connection);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Lets a checkpoint in progress end, then closes the connection.
  ~Checkpointer();

  // Asks for a checkpoint; returns at once.
  void request() noexcept;
  // The writing connection's commit hook, with the log's size in pages; runs
  // under the writer's lock.
  void committed(sqlite3* writer, int log_pages) noexcept;
  // Installs the commit hook on the writing connection in place of SQLite's
  // inline checkpoints.
  void take_over_checkpoints_of(sqlite3* writer) noexcept;

  // Holds the checkpoints back until `until`, or until released: commits in
  // the meantime neither copy the log nor ask for a copy, while the log stays
  // under kHeldLogPages. For pages that are written and freed again within
  // seconds (a send's queued message, wiped when the send is done): copied
  // once, after the wipe, they are written to the file once instead of twice.
  // The release asks for a copy. Both run under the writer's lock.
  void hold_back_until(std::chrono::steady_clock::time_point until) noexcept;
  void release_hold() noexcept;

 private:
  void run();

  sqlite3* connection_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  int next_request_at_ = kCheckpointPages;
  // Under the writer's lock.
  std::chrono::steady_clock::time_point held_until_{};
  std::thread thread_;
};

}  // namespace larkspine::mail::store::detail
