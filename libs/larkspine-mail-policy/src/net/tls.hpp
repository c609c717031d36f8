#pragma once

#include <larkspine/mail/policy/connection.hpp>

#include <memory>
#include <span>
#include <string_view>

namespace asio::ssl {
class context;
}

namespace larkspine::mail::policy::detail {

// The PEM text of each compiled-in root (generated at build time).
std::span<const std::string_view> compiled_root_pems();

// A TLS client context trusting exactly the given PEM certificates: a fresh
// certificate store (never the system's), TLS 1.2 at least, peer verification
// on. None when the TLS library cannot build it or no certificate parses.
std::shared_ptr<asio::ssl::context> make_client_context(std::span<const std::string_view> anchor_pems);

// OpenSSL's X509_V_* verification result sorted into a certificate outcome.
CertificateOutcome certificate_outcome(long verify_result);

// A host name TLS can check: ASCII labels of letters, digits, '-' and '_',
// 1 to 63 bytes each, at most 253 bytes, an optional final dot.
bool is_tls_dns_name(std::string_view name);

}  // namespace larkspine::mail::policy::detail
