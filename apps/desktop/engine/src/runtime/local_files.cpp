/*
 * Records which paths may be read and which may be written, in two separate sets under one mutex,
 * and answers queries from them; a grant to read gives no right to write.
 */
#include "larkspine/mail/desktop/runtime/local_files.hpp"

namespace larkspine::mail::desktop {

void LocalFileGrants::grant_read(std::string path) {
  std::lock_guard lock(mutex_);
  readable_.insert(std::move(path));
}

void LocalFileGrants::grant_write(std::string path) {
  std::lock_guard lock(mutex_);
  writable_.insert(std::move(path));
}

bool LocalFileGrants::may_read(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return any_path_for_testing_ || readable_.contains(path);
}

bool LocalFileGrants::may_write(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return any_path_for_testing_ || writable_.contains(path);
}

// Overrides both sets at once, for reading and writing alike.
void LocalFileGrants::allow_any_path_for_testing() {
  std::lock_guard lock(mutex_);
  any_path_for_testing_ = true;
}

}  // namespace larkspine::mail::desktop
