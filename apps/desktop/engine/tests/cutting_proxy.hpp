#pragma once

// A loopback relay in front of a plaintext SMTP server that watches the
// dialogue go by: it sees where the message data begins (the server's 354),
// counts the data bytes it forwarded and sees the end of the data and the
// reply to it. Armed, it cuts the next data as a broken connection does: it
// stops reading from the client after some bytes of the data (its receive
// buffer is small, so what the client wrote after them stays unacknowledged
// in the client's send queue) and resets both sides a moment later; or it
// forwards the whole message and keeps the server's reply to it from the
// client. Unarmed it forwards everything.

#include <larkspine/testing/waits.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace larkspine::mail::desktop::testing {

class CuttingProxy {
 public:
  // What one connection's data came to, as the relay saw it.
  struct DataSeen {
    std::size_t forwarded = 0;  // data bytes forwarded to the server
    bool ended = false;         // the end of the data reached the server
    bool replied = false;       // the server replied to it (held back or not)
    bool answered = false;      // the server's reply to it reached the client
  };

  explicit CuttingProxy(std::uint16_t target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen so that accepted sockets inherit it.
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;
  ~CuttingProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& relay : relays_) relay.join();
    ::close(listener_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The next data stops after `bytes` of it; both sides are reset `after` later.
  void cut_after(std::size_t bytes, std::chrono::milliseconds after = std::chrono::milliseconds(500)) {
    const std::lock_guard lock(mutex_);
    cut_ = bytes;
    cut_wait_ = after;
  }
  // The next data goes through whole, but the reply to it never reaches the client.
  void hold_reply() {
    const std::lock_guard lock(mutex_);
    hold_reply_ = true;
  }

  // Each connection that reached its data, in order; its last entry while it runs.
  [[nodiscard]] std::vector<DataSeen> data_seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  [[nodiscard]] std::optional<DataSeen> latest() const {
    const std::lock_guard lock(mutex_);
    if (seen_.empty()) return std::nullopt;
    return seen_.back();
  }
  // Whether no relay is running: every connection ended.
  [[nodiscard]] bool idle() const { return running_ == 0; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++running_;
      relays_.emplace_back([this, client] {
        relay(client);
        --running_;
      });
    }
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  static void reset(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }

  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    enum class Phase { Commands, Data, Ended } phase = Phase::Commands;
    std::optional<std::size_t> cut;
    std::chrono::milliseconds cut_wait{};
    bool hold = false;
    // When the client is reset after a cut, and its close passed on; kNever for not yet.
    constexpr auto kNever = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point reset_at = kNever;
    std::string server_line;  // the server's current line, while in the commands
    std::string data_tail;    // the last bytes of the data, for its end
    std::size_t forwarded = 0;
    char buffer[65536];
    bool client_gone = false;  // the client closed: its end passed on, the server's answer awaited
    std::chrono::steady_clock::time_point half_close_at = kNever;
    bool replied = false;
    bool cut_off = false;
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= reset_at) {
        cut_off = true;
        break;
      }
      // Without the end, or with it answered, there is nothing to wait for.
      if (half_close_at != kNever &&
          (phase != Phase::Ended || replied || std::chrono::steady_clock::now() >= half_close_at)) {
        ::shutdown(server, SHUT_WR);
        half_close_at = kNever;
      }
      const bool read_client = !client_gone && !(cut && forwarded >= *cut);
      pollfd fds[2] = {{client, static_cast<short>(read_client ? POLLIN : 0), 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 20) < 0) break;
      if (client_gone) fds[0].revents = 0;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && read_client) {
        std::size_t want = sizeof buffer;
        if (phase == Phase::Data && cut) want = std::min(want, *cut - forwarded);
        const ssize_t got = ::recv(client, buffer, want, 0);
        if (got <= 0) {
          // A client that went away (a killed process's socket closes as
          // usual) leaves the server what it wrote, then its close. With the
          // data's end unanswered the close waits a moment: the fixture's
          // server drops a message whose client closed before it began to
          // take it, as few servers do.
          client_gone = true;
          half_close_at = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(3));
          continue;
        }
        if (!send_all(server, buffer, static_cast<std::size_t>(got))) break;
        if (phase == Phase::Data) {
          forwarded += static_cast<std::size_t>(got);
          data_tail.append(buffer, static_cast<std::size_t>(got));
          const bool ended = data_tail.find("\r\n.\r\n") != std::string::npos;
          if (data_tail.size() > 8) data_tail.erase(0, data_tail.size() - 8);
          if (ended) phase = Phase::Ended;
          const std::lock_guard lock(mutex_);
          seen_.back().forwarded = forwarded;
          seen_.back().ended = ended;
          if (cut && forwarded >= *cut) reset_at = std::chrono::steady_clock::now() + cut_wait;
        }
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        const std::string_view bytes(buffer, static_cast<std::size_t>(got));
        if (phase == Phase::Ended) {
          replied = true;
          const std::lock_guard lock(mutex_);
          seen_.back().replied = true;
        }
        if (phase == Phase::Ended && hold) continue;  // the reply kept from the client
        if (phase == Phase::Commands) {
          // The go-ahead for the data opens it (the line is at the start of a read).
          server_line += bytes;
          if (server_line.starts_with("354")) {
            phase = Phase::Data;
            const std::lock_guard lock(mutex_);
            seen_.push_back(DataSeen{});
            cut = std::exchange(cut_, std::nullopt);
            cut_wait = cut_wait_;
            hold = std::exchange(hold_reply_, false);
          }
          if (server_line.find('\n') != std::string::npos) server_line.clear();
        }
        if (!client_gone && !send_all(client, buffer, static_cast<std::size_t>(got))) break;
        if (phase == Phase::Ended && !client_gone) {
          const std::lock_guard lock(mutex_);
          seen_.back().answered = true;
        }
      }
    }
    if (cut_off) {
      reset(client);
      reset(server);
    } else {
      ::close(client);
      ::close(server);
    }
  }

  std::uint16_t target_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> running_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
  mutable std::mutex mutex_;
  std::optional<std::size_t> cut_;
  std::chrono::milliseconds cut_wait_{};
  bool hold_reply_ = false;
  std::vector<DataSeen> seen_;
};

}  // namespace larkspine::mail::desktop::testing
