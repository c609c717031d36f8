/*
 * Runs a Python SMTP server as a child process that lives as long as one test object. The
 * constructor writes the certificate and key into a new temporary directory, spawns the script
 * with pipes on stdin and stdout, and waits for it to print its port. The script is given the path
 * of log.jsonl in that directory, and events() parses this file again on each call, so the
 * directory has to outlive the last such call. The destructor closes the stdin pipe, waits for the
 * child and then removes the directory.
 */
#include "aiosmtpd_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "larkspine/mail/policy/tied_process.hpp"

namespace larkspine::mail::smtp::testing {
namespace {

// Debian's interpreter: the one first on PATH may not see Debian's packages.
constexpr const char* kPython = "/usr/bin/python3";

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

AiosmtpdPeer::AiosmtpdPeer(const std::string& mode, const policy::testing::KeyAndCert& identity,
                           std::uint64_t size_limit) {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
  // afterwards it holds the real directory name.
  std::string pattern = (std::filesystem::temp_directory_path() / "larkspine-smtp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("aiosmtpd fixture: mkdtemp failed");
  }
  dir_ = pattern;
  write_file(dir_ / "cert.pem", identity.cert_pem);
  write_file(dir_ / "key.pem", identity.key_pem);

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec matters for the write end of the stdin pipe: a copy inherited by another child
  // would keep the pipe open, and the server would not see its stdin close.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("aiosmtpd fixture: pipe failed");
  }
  const std::string script = std::string(LARKSPINE_SMTP_PEER_SCRIPT);
  const std::string cert = (dir_ / "cert.pem").string();
  const std::string key = (dir_ / "key.pem").string();
  const std::string log = (dir_ / "log.jsonl").string();
  const std::string size = std::to_string(size_limit);
  const int err_fd = ::open((dir_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Tied to the test: killed with its process group if the test dies first.
  pid_ = policy::testing::spawn_tied_process({kPython, script, mode, cert, key, log, size},
                                             {in_pipe[0], out_pipe[1], err_fd});
  if (err_fd >= 0) ::close(err_fd);
  if (pid_ < 0) throw std::runtime_error("aiosmtpd fixture: fork failed");
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];

  std::string line;
  pollfd ready{out_pipe[0], POLLIN, 0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The port arrives as a text line and a read may return part of it, say "34" and then "567\n",
  // so pieces are joined until the newline. The 200 ms poll lets the loop look at its 20-second
  // deadline even when nothing arrives.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    if (::poll(&ready, 1, 200) > 0) {
      char buffer[64];
      const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      line.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(out_pipe[0]);
  // atoi gives 0 for empty text, so a child that exited or stayed silent ends up in the failure
  // branch below.
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  if (port_ == 0) {
    // The destructor will not run: stop the child and drop its directory here.
    ::close(stdin_fd_);
    policy::testing::end_process_group(pid_, std::chrono::milliseconds(0));
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw std::runtime_error("aiosmtpd fixture: the server did not start");
  }
}

AiosmtpdPeer::~AiosmtpdPeer() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);  // the server stops when its stdin closes
  }
  // The server stops by itself when its stdin closes; the group is ended
  // after a grace period in any case.
  if (pid_ > 0) {
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid returns 0 while the child still runs; its pid or -1 ends the loop, so a normal stop
    // does not use up the five seconds.
    while (::waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    policy::testing::end_process_group(pid_, std::chrono::milliseconds(0));
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<nlohmann::json> AiosmtpdPeer::events() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "log.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      out.push_back(nlohmann::json::parse(line));
    }
  }
  return out;
}

}  // namespace larkspine::mail::smtp::testing
