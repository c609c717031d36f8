#pragma once

// The connection layer shared by the IMAP and SMTP clients: name lookup on a
// small blocking pool (abandoned at the deadline), TCP tries per resolved
// address under one deadline, the peer-address loopback check, buffered
// line/byte reads, and a TLS client (in place after STARTTLS or from the first
// byte) that trusts only the compiled-in roots. The mail protocols do not
// sequence TLS themselves: secure_channel (secure_channel.hpp) does it for both.
//
// Usage, inside a coroutine running on a strand or a single-threaded context:
//
//   using namespace larkspine::mail::policy;
//   auto conn = co_await Connection::connect(endpoint.host, endpoint.port,
//                                            deadline_after(std::chrono::seconds(60)));
//   if (!conn) { /* conn.error().failure: Timeout, ResolveFailed, NoAddress, ConnectFailed */ }
//   if (loopback_only && !conn->peer_is_loopback()) { /* refuse before any byte */ }
//   auto greeting = co_await conn->read_line(4096, deadline_after(timeout));
//   co_await conn->write_all("STARTTLS\r\n", deadline_after(timeout));
//   ... read the reply ...
//   // Refuses with BufferedDataBeforeTls when the server sent more than its reply.
//   auto tls = co_await conn->start_tls(endpoint.host, TlsTrust::compiled_roots(),
//                                       deadline_after(timeout));
//
// Every operation takes an absolute deadline; a timed-out or failed connection
// is broken and must be dropped. Nothing here logs or keeps what it carries.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace asio::ssl {
class context;
}

namespace larkspine::mail::policy {

using Clock = std::chrono::steady_clock;

// now + timeout; a timeout the clock cannot hold becomes thirty years.
[[nodiscard]] Clock::time_point deadline_after(Clock::duration timeout);

enum class NetFailure : std::uint8_t {
  Timeout,                // the step's deadline passed first
  ResolveFailed,          // the resolver reported an error (code set)
  NoAddress,              // the name resolved to no address
  ConnectFailed,          // every TCP attempt failed (code = the last failure)
  Io,                     // read or write failed (code set)
  Closed,                 // the peer closed the connection
  LineTooLong,            // no line end within the allowed length
  TlsRejected,            // the TLS layer refused: certificate, alert, protocol
  TlsServerNameInvalid,   // neither a DNS name nor an IP literal
  TlsProviderUnusable,    // the TLS settings could not be built
  BufferedDataBeforeTls,  // bytes were waiting when the upgrade began
  NotConnected,           // the connection is broken or closed
};

[[nodiscard]] std::string_view net_failure_name(NetFailure failure);

// Why the server certificate was refused, when it was.
enum class CertificateOutcome : std::uint8_t {
  None,
  Expired,
  NotYetValid,
  Revoked,
  UntrustedRoot,
  HostnameMismatch,
  Other,
};

struct NetError {
  NetFailure failure;
  std::error_code code{};  // the underlying error, when there is one
  CertificateOutcome certificate = CertificateOutcome::None;
};

template <class T>
using NetResult = std::expected<T, NetError>;

// IPv4 with first octet 127, or exactly ::1 (an IPv4-mapped address is not).
[[nodiscard]] bool is_loopback_address(const asio::ip::address& address);

// Removes one pair of enclosing square brackets ("[::1]" -> "::1").
[[nodiscard]] std::string_view strip_brackets(std::string_view host);

// The trust anchors of a TLS client. Production code only ever gets the
// compiled-in roots; tests build their own through TrustForTesting
// (library larkspine-mail-policy-testing, never linked into the app).
class TlsTrust {
 public:
  [[nodiscard]] static TlsTrust compiled_roots();

  // false when the TLS settings could not be built.
  [[nodiscard]] bool usable() const { return context_ != nullptr; }

 private:
  friend class Connection;
  friend class TrustForTesting;
  explicit TlsTrust(std::shared_ptr<asio::ssl::context> context) : context_(std::move(context)) {}
  std::shared_ptr<asio::ssl::context> context_;
};

class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Resolves host (one pair of brackets removed; IP literals are used as they
  // are) and connects to the addresses in the order returned, all under one
  // deadline. The executor is the calling coroutine's.
  [[nodiscard]] static asio::awaitable<NetResult<Connection>> connect(std::string host, std::uint16_t port,
                                                                      Clock::time_point deadline);

  // The address actually connected to; none when the socket cannot tell.
  [[nodiscard]] std::optional<asio::ip::address> peer_address() const;
  [[nodiscard]] bool peer_is_loopback() const;

  // TLS client handshake over this TCP stream. server_name loses one pair of
  // brackets; a DNS name is sent by SNI and checked as a host, an IP literal
  // is checked as an IP and never sent by SNI. TLS 1.2 at least, no ALPN, no
  // client certificate. Fails with BufferedDataBeforeTls (and changes nothing)
  // when bytes received in plaintext are still unread.
  [[nodiscard]] asio::awaitable<NetResult<void>> start_tls(std::string_view server_name, const TlsTrust& trust,
                                                           Clock::time_point deadline);
  [[nodiscard]] bool is_tls() const;

  // One line up to and including its LF, at most max_bytes long. A peer that
  // closes before the LF gives Closed (the partial line is dropped).
  [[nodiscard]] asio::awaitable<NetResult<std::string>> read_line(std::size_t max_bytes, Clock::time_point deadline);
  // Exactly count bytes (IMAP literals).
  [[nodiscard]] asio::awaitable<NetResult<std::string>> read_exact(std::size_t count, Clock::time_point deadline);
  // Bytes already received but not yet read.
  [[nodiscard]] std::size_t buffered_bytes() const;
  // Bytes written to the socket that the peer has not acknowledged yet (the
  // kernel's send queue; TLS records counted as sent), also after the peer
  // reset the connection; none when the socket cannot tell or is closed.
  [[nodiscard]] std::optional<std::size_t> unacknowledged_bytes() const;

  // Until the peer has acknowledged every byte written (the kernel's send
  // queue is empty, or cannot tell), so that what is written next is all that
  // is left in flight. Fails when the connection breaks or the peer sends
  // something or closes meanwhile.
  [[nodiscard]] asio::awaitable<NetResult<void>> wait_acknowledged(Clock::time_point deadline);

  [[nodiscard]] asio::awaitable<NetResult<void>> write_all(std::span<const std::uint8_t> bytes,
                                                           Clock::time_point deadline);
  [[nodiscard]] asio::awaitable<NetResult<void>> write_all(std::string_view text, Clock::time_point deadline);

  // Closes the socket without a TLS close_notify; safe to call twice.
  void close();
  [[nodiscard]] bool is_open() const;

  struct State;

 private:
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace larkspine::mail::policy
