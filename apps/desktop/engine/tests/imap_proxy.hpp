// A plaintext loopback relay in front of a real IMAP server, for what the
// server does not do on demand: each line the server sends may be rewritten
// (a response code dropped or spoiled, untagged data put before a
// continuation), and before each command line the client sends is passed
// on, the test may act as another client would (rename a folder, expunge a
// message). Literals in either direction pass through unread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace larkspine::mail::desktop::testing {

class ImapProxy {
 public:
  // A whole line as the server sent it (CRLF included) to what the client gets.
  using ServerLine = std::function<std::string(std::string line)>;
  // A whole command line of the client, called before it goes on.
  using ClientLine = std::function<void(const std::string& line)>;

  explicit ImapProxy(std::uint16_t server_port) : server_port_(server_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listen_fd_, 16) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ImapProxy() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard lock(mutex_);
    for (Relay& relay : relays_) {
      ::shutdown(relay.client, SHUT_RDWR);
      ::shutdown(relay.server, SHUT_RDWR);
    }
    for (Relay& relay : relays_) {
      relay.thread.join();
      ::close(relay.client);
      ::close(relay.server);
    }
  }
  ImapProxy(const ImapProxy&) = delete;
  ImapProxy& operator=(const ImapProxy&) = delete;

  // 0 when the relay could not listen.
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Set between sessions only; empty hooks relay unchanged.
  void on_server_line(ServerLine rewrite) {
    std::lock_guard lock(mutex_);
    server_line_ = std::move(rewrite);
  }
  void on_client_line(ClientLine act) {
    std::lock_guard lock(mutex_);
    client_line_ = std::move(act);
  }
  void clear() {
    on_server_line({});
    on_client_line({});
  }

 private:
  struct Relay {
    int client = -1;
    int server = -1;
    std::thread thread;
  };

  // One direction of a connection: bytes cut into lines, with the literals
  // the lines announce ("{n}" or "{n+}" at their end) passed through whole.
  struct Stream {
    std::string pending;
    std::size_t literal_left = 0;

    // The next piece to pass on: a whole line (`is_line`) or literal bytes;
    // false when more bytes are needed.
    bool next(std::string& piece, bool& is_line) {
      if (literal_left > 0) {
        if (pending.empty()) return false;
        const std::size_t take = std::min(literal_left, pending.size());
        piece = pending.substr(0, take);
        pending.erase(0, take);
        literal_left -= take;
        is_line = false;
        return true;
      }
      const std::size_t end = pending.find("\r\n");
      if (end == std::string::npos) return false;
      piece = pending.substr(0, end + 2);
      pending.erase(0, end + 2);
      is_line = true;
      literal_left = announced_literal(piece);
      return true;
    }

    static std::size_t announced_literal(std::string_view line) {
      line.remove_suffix(2);
      if (!line.ends_with('}')) return 0;
      line.remove_suffix(1);
      if (line.ends_with('+')) line.remove_suffix(1);
      const std::size_t open = line.rfind('{');
      if (open == std::string_view::npos || open + 1 == line.size()) return 0;
      std::size_t count = 0;
      for (const char c : line.substr(open + 1)) {
        if (c < '0' || c > '9') return 0;
        count = count * 10 + static_cast<std::size_t>(c - '0');
      }
      return count;
    }
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void accept_loop() {
    while (!stopping_) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = loopback(server_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(mutex_);
      Relay& relay = relays_.emplace_back();
      relay.client = client;
      relay.server = server;
      relay.thread = std::thread([this, client, server] { relay_loop(client, server); });
    }
  }

  void relay_loop(int client, int server) {
    ServerLine server_line;
    ClientLine client_line;
    {
      std::lock_guard lock(mutex_);
      server_line = server_line_;
      client_line = client_line_;
    }
    Stream from_server;
    Stream from_client;
    pollfd fds[2] = {{server, POLLIN, 0}, {client, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int side = 0; side < 2; ++side) {
        if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          // Either end gone: so is the other.
          ::shutdown(client, SHUT_RDWR);
          ::shutdown(server, SHUT_RDWR);
          return;
        }
        Stream& stream = side == 0 ? from_server : from_client;
        stream.pending.append(buffer, static_cast<std::size_t>(got));
        // What one read brought goes on in one write, so that the relay adds
        // no round trips of its own.
        std::string out;
        std::string piece;
        bool is_line = false;
        while (stream.next(piece, is_line)) {
          if (side == 0) {
            if (is_line && server_line) piece = server_line(std::move(piece));
          } else if (is_line && client_line) {
            if (!send_all(server, out)) return;
            out.clear();
            client_line(piece);
          }
          out += piece;
        }
        if (!send_all(side == 0 ? client : server, out)) return;
      }
    }
  }

  std::uint16_t server_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Relay> relays_;
  ServerLine server_line_;
  ClientLine client_line_;
};

}  // namespace larkspine::mail::desktop::testing
