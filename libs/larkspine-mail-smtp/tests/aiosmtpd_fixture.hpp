#pragma once

// Starts the aiosmtpd test server (tests/data/smtp_peer.py) on 127.0.0.1 in a
// temporary directory and stops it again.

#include <larkspine/mail/policy/test_pki.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace larkspine::mail::smtp::testing {

class AiosmtpdPeer {
 public:
  // mode: "starttls", "starttls-refused", "implicit" or "plain", optionally
  // with comma-separated options: "login-only", "v6", "port=N" (a fixed port,
  // so a test can stop and start the server again), "accept450", "smtputf8"
  // (SMTPUTF8 announced) and "lmtp=N" (accepted messages are delivered into a
  // Dovecot over its LMTP port N).
  AiosmtpdPeer(const std::string& mode, const policy::testing::KeyAndCert& identity, std::uint64_t size_limit = 0);
  ~AiosmtpdPeer();
  AiosmtpdPeer(const AiosmtpdPeer&) = delete;
  AiosmtpdPeer& operator=(const AiosmtpdPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // One JSON object per logged event ("data" or "rset"), in order; a "data"
  // event carries the MAIL FROM parameters ("mail_options", "smtputf8").
  [[nodiscard]] std::vector<nlohmann::json> events() const;

 private:
  std::filesystem::path dir_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace larkspine::mail::smtp::testing
