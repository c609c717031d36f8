#pragma once

// A scripted loopback server for protocol tests: it plays a fixed list of
// steps against one client and records every byte the client wrote, so a test
// can compare them exactly. Runs on its own thread with blocking sockets.

#include <larkspine/mail/policy/test_pki.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace larkspine::mail::policy::testing {

struct PeerStep {
  enum class Kind { Send, ReadLine, ReadUntil, StartTls, Close, Pause, ReadToEnd, ReadSlowlyUntil };
  Kind kind;
  std::string text;  // Send: bytes; ReadUntil: terminator
  std::chrono::milliseconds pause{0};
  std::size_t chunk = 0;  // ReadSlowlyUntil: bytes taken per pause

  static PeerStep send(std::string bytes) { return {Kind::Send, std::move(bytes)}; }
  static PeerStep read_line() { return {Kind::ReadLine, {}}; }
  static PeerStep read_until(std::string terminator) { return {Kind::ReadUntil, std::move(terminator)}; }
  static PeerStep start_tls() { return {Kind::StartTls, {}}; }
  static PeerStep close() { return {Kind::Close, {}}; }
  static PeerStep wait(std::chrono::milliseconds ms) { return {Kind::Pause, {}, ms}; }
  static PeerStep read_to_end() { return {Kind::ReadToEnd, {}}; }
  // Reads at most chunk bytes per pause until the terminator: a slow uplink.
  static PeerStep read_slowly_until(std::string terminator, std::size_t chunk, std::chrono::milliseconds ms) {
    return {Kind::ReadSlowlyUntil, std::move(terminator), ms, chunk};
  }
};

class ScriptedPeer {
 public:
  // Listens on 127.0.0.1 (or ::1) on a free port; serves one client. With
  // implicit_tls the TLS handshake is the first step.
  // receive_buffer: SO_RCVBUF in bytes (0 keeps the default); a small one
  // keeps the kernel from absorbing what a slow reader has not read yet.
  ScriptedPeer(std::vector<PeerStep> script, std::optional<KeyAndCert> identity = std::nullopt,
               bool implicit_tls = false, bool ipv6 = false, int receive_buffer = 0);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Waits for the script to end, then returns what the client wrote.
  [[nodiscard]] std::string received();
  // The server name the client sent by SNI (empty when none); after received().
  [[nodiscard]] std::string sni();
  // Whether every step ran (false when the client went away early).
  [[nodiscard]] bool completed();

 private:
  void run();

  std::vector<PeerStep> script_;
  std::optional<KeyAndCert> identity_;
  bool implicit_tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
  std::string sni_;
  bool completed_ = false;
};

}  // namespace larkspine::mail::policy::testing
