// A full disk for the writes of this process: while it lives, a regular file
// cannot grow beyond `bytes` (RLIMIT_FSIZE), and such a write fails with
// EFBIG instead of raising SIGXFSZ. Needs no privileges; the previous limit
// and signal disposition come back on destruction.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace larkspine::mail::desktop::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit();
  // False when the limit could not be set (the test should then skip).
  [[nodiscard]] bool active() const { return active_; }

 private:
  rlimit previous_{};
  struct sigaction previous_action_ {};
  bool active_ = false;
};

}  // namespace larkspine::mail::desktop::testing
