#pragma once

// The engine's command runner (larkspine-desktop-command-runner) in a child
// process, for the kill tests: started on a data directory with a list of
// commands, read up to its first answer, ended with SIGKILL at any moment.

#include <larkspine/mail/core/json.hpp>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace larkspine::mail::desktop::testing {

// Beside the test binary.
inline std::filesystem::path runner_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "larkspine-desktop-command-runner";
}

struct Runner {
  pid_t pid = -1;
  int out = -1;  // the read end of its standard output
};

// Starts the runner on `data_dir` with `commands`.
inline Runner spawn_runner(const std::filesystem::path& data_dir, const json::Json& commands) {
  const std::string program = runner_path().string();
  const std::string dir = data_dir.string();
  const std::string text = commands.dump();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: other threads may hold locks.
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (quiet >= 0) dup2(quiet, STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execl(program.c_str(), program.c_str(), dir.c_str(), text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

// Reads the runner's output up to its first answer line (false at its end).
inline bool first_answer(const Runner& runner) {
  char c = 0;
  while (read(runner.out, &c, 1) == 1) {
    if (c == '\n') return true;
  }
  return false;
}

// Waits for the runner to end; its wait status.
inline int wait_for(const Runner& runner) {
  int status = 0;
  while (waitpid(runner.pid, &status, 0) < 0) {
  }
  close(runner.out);
  return status;
}

}  // namespace larkspine::mail::desktop::testing
