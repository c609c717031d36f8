// What a test reads of the machine's sockets: the TCP connections open to a
// loopback server, counted from the clients' side, and this process's open
// file descriptors; and a sampler that keeps the highest of both.
#pragma once

#include <larkspine/testing/waits.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace larkspine::mail::desktop::testing {

// Established connections whose far end is `port` (the clients' ends of the
// connections to a server listening there), from /proc/net/tcp and tcp6.
inline std::size_t connections_to(std::uint16_t port) {
  std::size_t count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    // Each row: "slot: local_address remote_address state ...", the
    // addresses as hex "address:port". Read without streams: after a burst
    // the table holds thousands of closed connections.
    while (std::getline(in, line)) {
      char remote[64] = {};
      unsigned state = 0;
      if (std::sscanf(line.c_str(), " %*s %*s %63s %x", remote, &state) != 2 || state != 0x01) continue;
      const char* colon = std::strrchr(remote, ':');  // 01: ESTABLISHED
      if (colon != nullptr && std::strtoul(colon + 1, nullptr, 16) == port) ++count;
    }
  }
  return count;
}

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
// milliseconds until destroyed or stopped (a session lasts far longer).
class ConnectionSampler {
 public:
  explicit ConnectionSampler(std::uint16_t port)
      : port_(port), thread_([this] {
          while (!stop_.load()) {
            most_connections_ = std::max(most_connections_.load(), connections_to(port_));
            most_descriptors_ = std::max(most_descriptors_.load(), open_descriptors());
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
