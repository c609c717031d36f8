#pragma once

#include <larkspine/crypto/secret_text.hpp>
#include <larkspine/mail/policy/hostname.hpp>

#include <cstdint>
#include <string>

namespace larkspine::mail::policy {

// What the mail operations hand the IMAP and SMTP clients for one connection.
struct ServerLogin {
  std::string host;
  std::string username;
  ::larkspine::crypto::SecretText secret;  // the account password; never logged
  std::uint16_t port = 0;
  TlsMode tls_mode = TlsMode::Implicit;
};

}  // namespace larkspine::mail::policy
