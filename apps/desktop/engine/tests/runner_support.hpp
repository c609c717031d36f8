#pragma once

// The engine's command runner (larkspine-desktop-command-runner) in a child
// process, for the kill tests: started on a data directory with a list of
// commands, read up to its first answer, ended with SIGKILL at any moment.

#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <support/temp_dir.hpp>

#include "engine_support.hpp"

namespace larkspine::mail::desktop::testing {

// Beside the test binary.
inline std::filesystem::path runner_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "larkspine-desktop-command-runner";
}

// Adds "alice" on the loopback servers to the data directory `dir` through
// an engine of this process, which lets go of the directory when it returns:
// only a runner holds it afterwards. Answers the account's id, or the
// failure's text in `error`. With `list_folders` its folders are listed
// once too, as the window does after adding it.
inline std::string add_account_for_runners(const std::filesystem::path& dir, const policy::testing::TestPki& pki,
                                           const imap::testing::DovecotFixture& dovecot,
                                           const smtp::testing::AiosmtpdPeer& smtp, bool list_folders,
                                           std::string& error) {
  auto state = state::build_app_state(dir, Keychain::system());
  if (!state) {
    error = format_mail_error(state.error());
    return {};
  }
  Engine engine{inline_ports()};
  engine.manage(*state);
  engine.set_server_trust_for_testing(ServerTrust{policy::TlsTrust::compiled_roots(),
                                                  policy::TrustForTesting::only_anchor_for_testing(pki.ca().cert_pem)});
  const auto added = call(engine, "account_add",
                          {{"input",
                            {{"display_name", "Alice"},
                             {"email_address", "alice@example.org"},
                             {"imap_host", "127.0.0.1"},
                             {"imap_port", dovecot.plain_port()},
                             {"imap_tls", "plaintext_localhost_only"},
                             {"smtp_host", "localhost"},
                             {"smtp_port", smtp.port()},
                             {"smtp_tls", "implicit"},
                             {"username", "alice"},
                             {"password", "correct horse"}}}});
  if (added.kind != Answer::Ok) {
    error = added.text;
    return {};
  }
  const std::string account = added.value()["id"].get<std::string>();
  if (!list_folders) return account;
  if (const auto listed = call(engine, "mailboxes_list", {{"accountId", account}}); listed.kind != Answer::Ok) {
    error = listed.text;
    return {};
  }
  return account;
}

struct Runner {
  pid_t pid = -1;
  int out = -1;  // the read end of its standard output
};

// The standard error of a kill test's children, in one file they all append
// to. A child killed part-way never reaches its exit code, so a sanitizer
// report it printed before the kill shows only here.
class ChildErrors {
 public:
  ChildErrors() : fd_(::open(path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ChildErrors(const ChildErrors&) = delete;
  ChildErrors& operator=(const ChildErrors&) = delete;
  ~ChildErrors() {
    if (fd_ >= 0) ::close(fd_);
  }
  // For the child's descriptor 2 (-1 when the file could not be made).
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::filesystem::path path() const { return dir_.path() / "children.err"; }

  // The first sanitizer report the children printed, from its heading on
  // (a few dozen lines); empty when there is none.
  [[nodiscard]] std::string sanitizer_report() const {
    std::ifstream in(path());
    std::ostringstream report;
    std::string line;
    int kept = 0;
    while (std::getline(in, line) && kept < 60) {
      if (kept == 0 && line.find("WARNING: ThreadSanitizer") == std::string::npos &&
          line.find("ERROR: AddressSanitizer") == std::string::npos &&
          line.find("runtime error:") == std::string::npos) {
        continue;
      }
      report << line << '\n';
      ++kept;
    }
    return report.str();
  }

 private:
  TempDir dir_;
  int fd_;
};

// Starts the runner on `data_dir` with its commands argument `text` (the
// commands' JSON, or "@" and the file holding it); its standard error goes to
// `err_fd`, or nowhere when that is -1.
inline Runner spawn_runner_with_argument(const std::filesystem::path& data_dir, const std::string& text,
                                         int err_fd = -1) {
  const std::string program = runner_path().string();
  const std::string dir = data_dir.string();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: other threads may hold locks.
    const int quiet = err_fd >= 0 ? err_fd : open("/dev/null", O_WRONLY);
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

// Starts the runner on `data_dir` with `commands`.
inline Runner spawn_runner(const std::filesystem::path& data_dir, const json::Json& commands, int err_fd = -1) {
  return spawn_runner_with_argument(data_dir, commands.dump(), err_fd);
}

// The same with commands too large for an argument, written to `file` first.
inline Runner spawn_runner_from_file(const std::filesystem::path& data_dir, const json::Json& commands,
                                     const std::filesystem::path& file, int err_fd = -1) {
  std::ofstream(file, std::ios::binary) << commands.dump();
  return spawn_runner_with_argument(data_dir, "@" + file.string(), err_fd);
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
