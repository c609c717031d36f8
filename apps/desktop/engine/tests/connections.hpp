// What a test reads of the machine's sockets: the TCP connections open to a
// loopback server and this process's open file descriptors; and a sampler
// that keeps the highest of both.
#pragma once

#include <larkspine/testing/waits.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace larkspine::mail::desktop::testing {

// The established TCP connections to `port` (the clients' ends of the
// connections to a server listening there; every test's servers have ports
// of their own), each by its socket's inode, sorted. Asked of the kernel's
// socket diagnostics for established sockets only, in one short walk of its
// table: a read of /proc/net/tcp lists every closed connection too,
// and the kernel writes it a page at a time, so one read can show a
// connection that closed early in the read beside one opened later.
inline std::vector<std::uint64_t> sockets_to(std::uint16_t port) {
  std::vector<std::uint64_t> found;
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) continue;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof(ask);
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<std::uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1U << TCP_ESTABLISHED;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool done = ::sendto(fd, &ask, sizeof(ask), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) !=
                static_cast<ssize_t>(sizeof(ask));
    alignas(nlmsghdr) char buffer[16384];
    while (!done) {
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      int left = static_cast<int>(got);
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
           header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (ntohs(entry->id.idiag_dport) == port) found.push_back(entry->idiag_inode);
      }
    }
    ::close(fd);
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
// connection counts only when two samples in a row show it: it was open from
// the end of the first to the start of the second, so the ones counted were
// all open at once, however the kernel's walk of its table fell.
class ConnectionSampler {
 public:
  explicit ConnectionSampler(std::uint16_t port)
      : port_(port), thread_([this] {
          std::vector<std::uint64_t> before = sockets_to(port_);
          std::vector<std::uint64_t> both;
          while (!stop_.load()) {
            std::vector<std::uint64_t> now = sockets_to(port_);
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
