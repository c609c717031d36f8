// Atomic replacement of the system's own JSON files: <name>.json.tmp beside
// the target (mode 0600), full sync, rename, directory sync.
#pragma once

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

[[nodiscard]] std::expected<void, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                                            std::string_view contents);

// Whole-file read; ENOENT alone is reported as "missing" (nullopt), any
// other failure as an error text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_file_if_exists(
    const std::filesystem::path& path);

// mkdir -p with mode 0700 for the directories it creates.
[[nodiscard]] std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir);

}  // namespace larkspine::mail::desktop
