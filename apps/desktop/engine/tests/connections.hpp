// What a test reads of this process's sockets: its TCP connections open to a
// loopback server and its open file descriptors; and a sampler that keeps the
// highest of both.
#pragma once

#include <larkspine/testing/waits.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace larkspine::mail::desktop::testing {

// This process's sockets connected to `port` (the engine's ends of its
// connections to a server listening there), each by its inode, sorted. Read
// from its own descriptors in well under a millisecond: the kernel's
// connection table is written a page at a time, so one read of it can show a
// connection that closed early in the read beside one opened later.
inline std::vector<ino_t> sockets_to(std::uint16_t port) {
  std::vector<ino_t> found;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const int fd = std::atoi(it->path().filename().c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // Only a connected socket has a peer (one still connecting has none).
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    std::uint16_t peer_port = 0;
    if (peer.ss_family == AF_INET) peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    if (peer.ss_family == AF_INET6) peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    if (peer_port == port) found.push_back(st.st_ino);
  }
  std::sort(found.begin(), found.end());
  return found;
}

inline std::size_t connections_to(std::uint16_t port) { return sockets_to(port).size(); }

inline std::size_t open_descriptors() {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Waits (up to `limit`) until at least `wanted` connections to `port` are open.
inline bool wait_for_connections(
    std::uint16_t port, std::size_t wanted,
    std::chrono::milliseconds limit = larkspine::testing::scaled_wait(std::chrono::seconds(30))) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (connections_to(port) < wanted) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Samples the connections to `port` and the open descriptors every few
// milliseconds until destroyed or stopped (a session lasts far longer). A
// connection counts only when two samples in a row show it, so a descriptor
// freed and taken again between two reads of the list is not counted twice.
class ConnectionSampler {
 public:
  explicit ConnectionSampler(std::uint16_t port)
      : port_(port), thread_([this] {
          std::vector<ino_t> before = sockets_to(port_);
          std::vector<ino_t> both;
          while (!stop_.load()) {
            std::vector<ino_t> now = sockets_to(port_);
            both.clear();
            std::set_intersection(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(both));
            most_connections_ = std::max(most_connections_.load(), both.size());
            most_descriptors_ = std::max(most_descriptors_.load(), open_descriptors());
            before = std::move(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
          }
        }) {}
  ~ConnectionSampler() { stop(); }
  ConnectionSampler(const ConnectionSampler&) = delete;
  ConnectionSampler& operator=(const ConnectionSampler&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::size_t most_connections() const { return most_connections_; }
  [[nodiscard]] std::size_t most_descriptors() const { return most_descriptors_; }

 private:
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_connections_{0};
  std::atomic<std::size_t> most_descriptors_{0};
  std::thread thread_;
};

}  // namespace larkspine::mail::desktop::testing
