/*
 * Lowers the soft file size limit of the process and ignores SIGXFSZ for the lifetime of one
 * object.
 */
#include "support/file_size_limit.hpp"

namespace larkspine::mail::desktop::testing {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // The signal is ignored before the limit drops, so no write can raise it in between.
  if (::sigaction(SIGXFSZ, &ignore, &previous_action_) != 0) return;
  rlimit limited = previous_;
  limited.rlim_cur = static_cast<rlim_t>(bytes);
  // A soft limit above the hard one would be rejected by setrlimit.
  if (previous_.rlim_max != RLIM_INFINITY && limited.rlim_cur > previous_.rlim_max)
    limited.rlim_cur = previous_.rlim_max;
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
    (void)::sigaction(SIGXFSZ, &previous_action_, nullptr);
    return;
  }
  active_ = true;
}

FileSizeLimit::~FileSizeLimit() {
  if (!active_) return;
  (void)::setrlimit(RLIMIT_FSIZE, &previous_);
  (void)::sigaction(SIGXFSZ, &previous_action_, nullptr);
}

}  // namespace larkspine::mail::desktop::testing
