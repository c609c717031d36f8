#pragma once

// The local files the page may name: only paths that the native open and save
// panels returned during this run. Compose reads only picked files and an
// attachment is saved only to a path picked in the save panel, so a page that
// was made to invoke commands cannot read or overwrite any other file.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace larkspine::mail::desktop {

class LocalFileGrants {
 public:
  // A path the open panel returned: compose may attach it.
  void grant_read(std::string path);
  // A path the save panel returned: an attachment may be written there.
  void grant_write(std::string path);

  [[nodiscard]] bool may_read(std::string_view path) const;
  [[nodiscard]] bool may_write(std::string_view path) const;

  // Test harness and tests only: every path counts as picked.
  void allow_any_path_for_testing();

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> readable_;
  std::set<std::string, std::less<>> writable_;
  bool any_path_for_testing_ = false;
};

}  // namespace larkspine::mail::desktop
