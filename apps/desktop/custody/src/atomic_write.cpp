/*
 * Replaces files so that readers find either the old contents or the new, never a half-written
 * mix. Contents go to a temporary file beside the target, are synced, and take the target's name
 * by rename; the directory is synced last. One writer uses a fixed temporary name and mode 0600,
 * the other a random name and the mode of the file it replaces. Reading and private directory
 * creation complete the set.
 */
#include "larkspine/mail/desktop/atomic_write.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspine::mail::desktop {
namespace {

std::string errno_text(std::string_view what, int error_number) {
  std::string text(what);
  text += ": ";
  text += std::strerror(error_number);
  return text;
}

// A signal can interrupt fsync, and only that case is repeated. Other errors return with errno
// still set for the caller.
int sync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Owns one descriptor and closes it on every exit path. Copying is deleted because two owners
// would close the same number twice. A negative value from a failed open is accepted and not
// closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// write may take only part of the data: if 6 of 10 bytes are accepted, the next call starts at
// offset 6 with 4 left. Empty contents skip the loop but are still synced.
std::expected<void, AtomicWriteFailure> write_all_and_sync(int fd, std::string_view contents) {
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(AtomicWriteFailure{AtomicWriteStep::Write, errno_text("write", errno)});
    }
    // Without this exit, a write that makes no progress would repeat forever.
    if (n == 0) {
      return std::unexpected(AtomicWriteFailure{AtomicWriteStep::Write, "write accepted no bytes"});
    }
    written += static_cast<std::size_t>(n);
  }
  if (sync_retrying(fd) != 0) {
    return std::unexpected(AtomicWriteFailure{AtomicWriteStep::Sync, errno_text("fsync", errno)});
  }
  return {};
}

// Syncing a file does not cover its directory entry, so the rename needs this step to survive a
// crash. A bare file name has an empty parent path and gives ParentMissing.
std::expected<void, AtomicWriteFailure> sync_parent(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  if (parent.empty()) {
    return std::unexpected(AtomicWriteFailure{AtomicWriteStep::ParentMissing, "no parent directory"});
  }
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    return std::unexpected(AtomicWriteFailure{AtomicWriteStep::DirectorySync, errno_text("open directory", errno)});
  }
  if (sync_retrying(dir.get()) != 0) {
    return std::unexpected(AtomicWriteFailure{AtomicWriteStep::DirectorySync, errno_text("fsync directory", errno)});
  }
  return {};
}

// ".<name>.<16 hex digits>.part" beside the target.
std::filesystem::path fresh_temporary_path(const std::filesystem::path& target) {
  std::random_device random;
  const std::uint64_t tag = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  // Room for 16 hex digits and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
  return target.parent_path() / ("." + target.filename().string() + "." + hex + ".part");
}

}  // namespace

// Swaps the last extension, so applock.json gives applock.json.tmp in the same directory, where
// rename can replace the target in one step.
std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

std::expected<void, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                              std::string_view contents) {
  const std::filesystem::path tmp = temporary_path_for(target);
  // Once opened, the temporary file is removed on every failure before the
  // rename: a full disk must not leave a half-written file behind.
  const auto discard = [&tmp](AtomicWriteFailure failure) {
    (void)::unlink(tmp.c_str());
    return std::unexpected(std::move(failure));
  };
  {
    Fd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      return std::unexpected(AtomicWriteFailure{AtomicWriteStep::Write, errno_text("open", errno)});
    }
    // A reused temporary file keeps its old mode; the system's files are 0600.
    if (::fchmod(file.get(), 0600) != 0) {
      return discard(AtomicWriteFailure{AtomicWriteStep::Write, errno_text("chmod", errno)});
    }
    if (auto synced = write_all_and_sync(file.get(), contents); !synced) return discard(synced.error());
  }
  // The block above has closed the file, and its contents are synced, so the new name never points
  // to unsynced data.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return discard(AtomicWriteFailure{AtomicWriteStep::Rename, errno_text("rename", errno)});
  }
  return sync_parent(target);
}

std::expected<void, AtomicWriteFailure> replace_file_atomically(const std::filesystem::path& target,
                                                                std::string_view contents, mode_t new_mode) {
  struct stat existing {};
  // lstat does not follow symbolic links, so a link at the target is refused below like any other
  // non-regular file.
  const bool replaces = ::lstat(target.c_str(), &existing) == 0;
  if (replaces && !S_ISREG(existing.st_mode)) {
    return std::unexpected(AtomicWriteFailure{AtomicWriteStep::Write, errno_text("target", EINVAL)});
  }
  std::filesystem::path tmp;
  int fd = -1;
  // Only a name collision is worth another random name; any other error ends the loop at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = fresh_temporary_path(target);
    // O_EXCL makes open fail if the name exists, so no existing file is overwritten.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(AtomicWriteFailure{AtomicWriteStep::Write, errno_text("open", errno)});
  const auto discard = [&tmp](AtomicWriteFailure failure) {
    (void)::unlink(tmp.c_str());
    return std::unexpected(std::move(failure));
  };
  {
    Fd file(fd);
    // The replacement keeps the permissions of the file it replaces.
    if (replaces && ::fchmod(file.get(), existing.st_mode & 07777) != 0) {
      return discard(AtomicWriteFailure{AtomicWriteStep::Write, errno_text("chmod", errno)});
    }
    if (auto synced = write_all_and_sync(file.get(), contents); !synced) return discard(synced.error());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return discard(AtomicWriteFailure{AtomicWriteStep::Rename, errno_text("rename", errno)});
  }
  return sync_parent(target);
}

std::expected<std::optional<std::string>, std::string> read_file_if_exists(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    // Only ENOENT counts as absence; other errors, such as denied permission, are reported.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(errno_text("open", errno));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text("read", errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Missing ancestors are created first, each with mode 0700. The parent of a root path is the
  // path itself, which the comparison uses to stop the recursion.
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  // EEXIST is tolerated because another process may have created the directory since the check
  // above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text("mkdir", errno));
  }
  // EEXIST also occurs when a plain file has this name, which this check turns into an error.
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected("not a directory: " + dir.filename().string());
  }
  return {};
}

}  // namespace larkspine::mail::desktop
