#pragma once

// The one place where a mail connection is made safe before credentials or
// mail travel on it, for IMAP and SMTP alike:
//   - plaintext only to a peer that really is this computer (the address
//     connected to, not the host text);
//   - implicit TLS from the first byte, or the greeting followed, when the
//     account requires it, by STARTTLS, which the server must have offered;
//   - bytes that arrived in plaintext before the handshake are refused, never
//     read later as if they had come over TLS;
//   - after STARTTLS the capabilities are asked again over TLS, since nothing
//     said before it counts.
// The protocols supply their own greeting, capability query and STARTTLS
// exchange, and word each refusal in their own diagnostics, through hooks.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/hostname.hpp>

#include <cstddef>
#include <optional>

namespace larkspine::mail::policy {

class SecureChannelHooks {
 public:
  virtual ~SecureChannelHooks() = default;

  // Reads the greeting. Whether it advertised STARTTLS when it listed
  // capabilities; none when it listed none.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<bool>>> read_greeting() = 0;
  // Asks for the capabilities; true when STARTTLS is among them.
  [[nodiscard]] virtual asio::awaitable<Result<bool>> query_capabilities() = 0;
  // Sends STARTTLS and reads the go-ahead; anything else is a failure.
  [[nodiscard]] virtual asio::awaitable<Result<void>> send_starttls() = 0;

  // A plaintext peer that is not loopback; peer is none when the socket
  // could not tell the address.
  [[nodiscard]] virtual MailError peer_not_loopback(const std::optional<asio::ip::address>& peer) = 0;
  [[nodiscard]] virtual MailError tls_failed(const NetError& error) = 0;
  [[nodiscard]] virtual MailError data_before_handshake(std::size_t bytes) = 0;
};

struct SecureChannel {
  // Tls or LoopbackPlaintext: a protected exchange is allowed.
  TransportStage stage = TransportStage::Tls;
  // STARTTLS ran, and the capabilities were asked again over TLS.
  bool upgraded = false;
};

// Makes the freshly connected `connection` safe for endpoint.security; every
// TLS handshake has its own deadline of handshake_timeout. On failure the
// caller drops the connection without sending anything more.
[[nodiscard]] asio::awaitable<Result<SecureChannel>> secure_channel(Connection& connection,
                                                                    const ValidatedEndpoint& endpoint,
                                                                    const TlsTrust& trust,
                                                                    Clock::duration handshake_timeout,
                                                                    SecureChannelHooks& hooks);

}  // namespace larkspine::mail::policy
