#include "aiosmtpd_fixture.hpp"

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
  std::string pattern = (std::filesystem::temp_directory_path() / "larkspine-smtp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("aiosmtpd fixture: mkdtemp failed");
  }
  dir_ = pattern;
  write_file(dir_ / "cert.pem", identity.cert_pem);
  write_file(dir_ / "key.pem", identity.key_pem);

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) {
    throw std::runtime_error("aiosmtpd fixture: pipe failed");
  }
  const std::string script = std::string(LARKSPINE_TEST_DATA_DIR) + "/smtp_peer.py";
  const std::string cert = (dir_ / "cert.pem").string();
  const std::string key = (dir_ / "key.pem").string();
  const std::string log = (dir_ / "log.jsonl").string();
  const std::string size = std::to_string(size_limit);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::execl(kPython, kPython, script.c_str(), mode.c_str(), cert.c_str(), key.c_str(), log.c_str(), size.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];

  std::string line;
  pollfd ready{out_pipe[0], POLLIN, 0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  if (port_ == 0) {
    // The destructor will not run: stop the child and drop its directory here.
    ::close(stdin_fd_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw std::runtime_error("aiosmtpd fixture: the server did not start");
  }
}

AiosmtpdPeer::~AiosmtpdPeer() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);  // the server stops when its stdin closes
  }
  if (pid_ > 0) {
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 50 && !exited; ++i) {
      exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!exited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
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
