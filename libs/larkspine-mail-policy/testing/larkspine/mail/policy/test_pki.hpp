#pragma once

// Throw-away certificates for tests, made with OpenSSL in memory.

#include <chrono>
#include <string>
#include <vector>

namespace larkspine::mail::policy::testing {

struct KeyAndCert {
  std::string key_pem;
  std::string cert_pem;
};

struct LeafOptions {
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1", "::1"};
  std::chrono::seconds not_before{-3600};  // relative to now
  std::chrono::seconds not_after{86400};
  bool self_signed = false;
};

class TestPki {
 public:
  TestPki();  // a fresh CA
  [[nodiscard]] const KeyAndCert& ca() const { return ca_; }
  [[nodiscard]] KeyAndCert issue(const LeafOptions& options) const;

 private:
  KeyAndCert ca_;
};

}  // namespace larkspine::mail::policy::testing
