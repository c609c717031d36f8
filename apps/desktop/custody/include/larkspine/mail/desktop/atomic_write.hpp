// Atomic replacement of files: the system's own JSON files through
// <name>.json.tmp beside the target (mode 0600), and the user's files through a
// temporary file of a fresh name; full sync, rename, directory sync.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail::desktop {

enum class AtomicWriteStep { Write, Sync, Rename, ParentMissing, DirectorySync };

struct AtomicWriteFailure {
  AtomicWriteStep step;
  std::string text;
};

[[nodiscard]] std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// The temporary file is removed again when a step before the rename (or the
// rename itself) fails, so a full disk leaves nothing behind.
[[nodiscard]] std::expected<void, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                                            std::string_view contents);

// Replaces (or creates) `target` so that a failure at any step leaves a file
// that was there as it was: the contents go to a new temporary file of a fresh
// name beside it, are synced and renamed over the target; the directory is
// synced last. The temporary file gets the mode of the file it replaces, or
// `new_mode` as narrowed by the umask; it is removed when a step before the
// rename fails. A target that exists and is not a regular file (a link, a
// folder, a device) is refused with errno text EINVAL at the Write step.
[[nodiscard]] std::expected<void, AtomicWriteFailure> replace_file_atomically(const std::filesystem::path& target,
                                                                              std::string_view contents,
                                                                              mode_t new_mode);

// Whole-file read; ENOENT alone is reported as "missing" (nullopt), any
// other failure as an error text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_file_if_exists(
    const std::filesystem::path& path);

// mkdir -p with mode 0700 for the directories it creates.
[[nodiscard]] std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir);

}  // namespace larkspine::mail::desktop
