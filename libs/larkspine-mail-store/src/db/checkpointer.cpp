#include "db/checkpointer.hpp"

#include <algorithm>

namespace larkspine::mail::store::detail {

namespace {

int on_commit(void* context, sqlite3* writer, const char* /*schema*/, int log_pages) {
  static_cast<Checkpointer*>(context)->committed(writer, log_pages);
  return SQLITE_OK;
}

}  // namespace

Checkpointer::Checkpointer(sqlite3* connection) : connection_(connection), thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  sqlite3_close_v2(connection_);
}

void Checkpointer::request() noexcept {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
  }
  wake_.notify_one();
}

void Checkpointer::committed(sqlite3* writer, int log_pages) noexcept {
  // The log started over since the last request: count from its start.
  if (log_pages < next_request_at_ - kCheckpointPages) next_request_at_ = kCheckpointPages;
  if (log_pages < kHeldLogPages && held_until_ > std::chrono::steady_clock::now()) return;
  if (log_pages >= kLogStartOverPages) {
    // Writes without a pause keep the log from ever being copied whole, so it
    // never starts over and every commit grows the file. The writer copies
    // what the checkpoints have left (busy while one runs: tried again at the
    // next commit), and its next write starts the log over.
    (void)sqlite3_wal_checkpoint_v2(writer, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return;
  }
  if (log_pages < next_request_at_) return;
  next_request_at_ = log_pages + kCheckpointPages;
  request();
}

void Checkpointer::take_over_checkpoints_of(sqlite3* writer) noexcept { sqlite3_wal_hook(writer, on_commit, this); }

void Checkpointer::hold_back_until(std::chrono::steady_clock::time_point until) noexcept {
  held_until_ = std::max(held_until_, until);
}

void Checkpointer::release_hold() noexcept {
  if (held_until_ == std::chrono::steady_clock::time_point{}) return;
  held_until_ = {};
  request();
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    lock.unlock();
    // Copies what no reader still needs; a busy log is simply tried again at
    // the next request. The log stays correct whatever this answers.
    (void)sqlite3_wal_checkpoint_v2(connection_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
}

}  // namespace larkspine::mail::store::detail
