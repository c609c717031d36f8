#include "larkspine/mail/policy/tied_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace larkspine::mail::policy::testing {

pid_t spawn_tied_process(const std::vector<std::string>& argv, TiedStreams streams, int death_signal) {
  if (argv.empty()) return -1;
  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(null_fd);
    return -1;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    // The parent may have died before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(streams.in >= 0 ? streams.in : null_fd, 0);
    ::dup2(streams.out >= 0 ? streams.out : null_fd, 1);
    ::dup2(streams.err >= 0 ? streams.err : null_fd, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(null_fd);
  // Set from both sides so the group exists whichever runs first.
  ::setpgid(pid, pid);
  return pid;
}

void end_process_group(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever else is left of the group (children the leader did not stop).
  ::kill(-pid, SIGKILL);
}

}  // namespace larkspine::mail::policy::testing
