/*
 * Carries the bytes of one mail connection over TCP and can switch the same socket to TLS. Reads
 * land in one buffer from which read_line and read_exact both take, so they can alternate without
 * losing what arrived early. Once start_tls succeeds, reads and writes go through the TLS stream
 * instead of the bare socket. Network waits are bound by an absolute deadline, so several steps
 * can share one. A failed read, write or handshake marks the state broken, and new network
 * operations then answer NotConnected.
 */
#include <larkspine/mail/policy/connection.hpp>

#include "net/deadline.hpp"
#include "net/resolve.hpp"
#include "net/tls.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <limits>

namespace larkspine::mail::policy {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

// A truncated stream means the peer closed TCP without the TLS closing message; it is reported
// like an ordinary close.
bool peer_closed(const asio::error_code& error) {
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

}  // namespace

// Lives on the heap because tls refers to socket: moving a Connection moves only the pointer, and
// the socket keeps its address. Members are destroyed in reverse order, so the stream goes before
// the socket it uses.
struct Connection::State {
  explicit State(asio::ip::tcp::socket connected) : socket(std::move(connected)) {}

  asio::ip::tcp::socket socket;
  std::shared_ptr<asio::ssl::context> tls_context;
  std::unique_ptr<TlsStream> tls;
  std::string buffer;  // received, not yet read: buffer[consumed..]
  std::size_t consumed = 0;
  std::size_t scanned = 0;  // bytes after consumed already searched for LF
  bool broken = false;
  bool read_in_plaintext = false;  // something was read before any TLS

  std::size_t pending() const { return buffer.size() - consumed; }

  // Erases only when everything or more than half has been read, so less is moved than dropped: of
  // 100 bytes, 40 read stay put, while 60 read are erased by moving 40. scanned counts from
  // consumed and stays valid.
  void compact() {
    if (consumed > 0 && (consumed == buffer.size() || consumed > buffer.size() / 2)) {
      buffer.erase(0, consumed);
      consumed = 0;
    }
  }

  NetError fail(NetError error) {
    broken = true;
    return error;
  }

  asio::awaitable<std::tuple<asio::error_code, std::size_t>> read_some(asio::mutable_buffer into) {
    if (tls) {
      co_return co_await tls->async_read_some(into, detail::kTuple);
    }
    co_return co_await socket.async_read_some(into, detail::kTuple);
  }

  asio::awaitable<std::tuple<asio::error_code, std::size_t>> write(asio::const_buffer from) {
    if (tls) {
      co_return co_await asio::async_write(*tls, from, detail::kTuple);
    }
    co_return co_await asio::async_write(socket, from, detail::kTuple);
  }

  // Appends what arrives next to the buffer.
  asio::awaitable<NetResult<void>> fill(std::size_t want, Clock::time_point deadline) {
    if (broken || !socket.is_open()) {
      co_return std::unexpected(NetError{NetFailure::NotConnected});
    }
    compact();
    // Stays true once set; start_tls relies on it to decide whether bytes waiting in the socket
    // count as early plaintext.
    read_in_plaintext = read_in_plaintext || !tls;
    // Marks the end of real data. The paths below cut the buffer back to it plus what arrived, or
    // unwritten room would count as received bytes.
    const std::size_t old_size = buffer.size();
    // Grown without zero-filling: the read overwrites what it returns and the
    // rest is cut off below (a literal's room is up to 1 MiB per read).
    buffer.resize_and_overwrite(old_size + std::max(want, kReadChunk), [](char*, std::size_t n) { return n; });
    auto outcome = co_await detail::with_deadline(
        read_some(asio::buffer(buffer.data() + old_size, buffer.size() - old_size)), deadline);
    if (!outcome) {
      buffer.resize(old_size);
      co_return std::unexpected(fail(NetError{NetFailure::Timeout}));
    }
    const auto [error, count] = *outcome;
    buffer.resize(old_size + count);
    // Bytes win over an error delivered with them, so the reader gets the data first.
    if (count > 0) {
      co_return NetResult<void>{};
    }
    if (peer_closed(error)) {
      co_return std::unexpected(fail(NetError{NetFailure::Closed, error}));
    }
    // No bytes and no error also count as a close, otherwise the loops in the readers could spin.
    co_return std::unexpected(fail(NetError{error ? NetFailure::Io : NetFailure::Closed, error}));
  }
};

Clock::time_point deadline_after(Clock::duration timeout) {
  // 30 years of 365 days, in seconds: far enough to mean no limit, yet leaving room for arithmetic
  // on the result.
  constexpr auto kThirtyYears = std::chrono::seconds(946'080'000);
  const auto now = Clock::now();
  if (timeout < Clock::duration::zero()) {
    return now;
  }
  // Compares with the room left instead of adding first, since now + timeout would overflow for a
  // timeout such as Clock::duration::max().
  if (timeout > Clock::time_point::max() - now) {
    return now + kThirtyYears;
  }
  return now + timeout;
}

std::string_view net_failure_name(NetFailure failure) {
  switch (failure) {
    case NetFailure::Timeout:
      return "Timeout";
    case NetFailure::ResolveFailed:
      return "ResolveFailed";
    case NetFailure::NoAddress:
      return "NoAddress";
    case NetFailure::ConnectFailed:
      return "ConnectFailed";
    case NetFailure::Io:
      return "Io";
    case NetFailure::Closed:
      return "Closed";
    case NetFailure::LineTooLong:
      return "LineTooLong";
    case NetFailure::TlsRejected:
      return "TlsRejected";
    case NetFailure::TlsServerNameInvalid:
      return "TlsServerNameInvalid";
    case NetFailure::TlsProviderUnusable:
      return "TlsProviderUnusable";
    case NetFailure::BufferedDataBeforeTls:
      return "BufferedDataBeforeTls";
    case NetFailure::NotConnected:
      return "NotConnected";
  }
  return "Unknown";
}

// Accepts all of 127.x.x.x but just ::1 for IPv6; an IPv4 address mapped into IPv6 is not loopback
// here.
bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    return address.to_v4().to_bytes()[0] == 127;
  }
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

TlsTrust TlsTrust::compiled_roots() {
  // Built on the first call and then shared by the TlsTrust values returned here, so the roots are
  // not parsed for each connection.
  static const std::shared_ptr<asio::ssl::context> context = detail::make_client_context(detail::compiled_root_pems());
  return TlsTrust(context);
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
// Assigning over an open connection destroys its old State; the socket closes with it, without the
// shutdown that close() does.
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() { close(); }

asio::awaitable<NetResult<Connection>> Connection::connect(std::string host, std::uint16_t port,
                                                           Clock::time_point deadline) {
  auto socket = co_await detail::connect_tcp(std::move(host), port, deadline);
  if (!socket) {
    co_return std::unexpected(socket.error());
  }
  asio::error_code ignored;
  // Sends short commands at once instead of waiting to gather more. A failure is ignored, as the
  // connection works without it.
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return Connection(std::make_unique<State>(std::move(*socket)));
}

std::optional<asio::ip::address> Connection::peer_address() const {
  if (!state_ || !state_->socket.is_open()) {
    return std::nullopt;
  }
  asio::error_code error;
  const auto endpoint = state_->socket.remote_endpoint(error);
  if (error) {
    return std::nullopt;
  }
  return endpoint.address();
}

bool Connection::peer_is_loopback() const {
  const auto address = peer_address();
  // An address that cannot be told counts as not loopback.
  return address && is_loopback_address(*address);
}

// The checks before the handshake return without marking the connection broken; a failure of the
// handshake itself does mark it, since the stream can no longer be used as plaintext. A second
// call after success is refused.
asio::awaitable<NetResult<void>> Connection::start_tls(std::string_view server_name, const TlsTrust& trust,
                                                       Clock::time_point deadline) {
  if (!state_ || state_->broken || !state_->socket.is_open() || state_->tls) {
    co_return std::unexpected(NetError{NetFailure::NotConnected});
  }
  // Bytes that arrived before the handshake were sent in plaintext; taking
  // them as part of the protected session would let anyone inject replies.
  // (Before any plaintext exchange, as in implicit TLS, they reach the TLS
  // layer, which refuses them as a protocol error.)
  asio::error_code available_error;
  const std::size_t waiting = state_->read_in_plaintext ? state_->socket.available(available_error) : 0;
  // Early bytes can sit in either place. If a plaintext reply and one extra byte arrive together,
  // read_line takes the reply and the extra byte stays pending, so the upgrade is refused.
  if (state_->pending() > 0 || waiting > 0) {
    co_return std::unexpected(NetError{NetFailure::BufferedDataBeforeTls});
  }
  if (!trust.usable()) {
    co_return std::unexpected(NetError{NetFailure::TlsProviderUnusable});
  }

  const std::string name{strip_brackets(server_name)};
  asio::error_code parse_error;
  // Whether the name parses as an address decides how the certificate is matched below.
  const auto ip = asio::ip::make_address(name, parse_error);
  const bool is_ip = !parse_error;
  if (!is_ip && !detail::is_tls_dns_name(name)) {
    co_return std::unexpected(NetError{NetFailure::TlsServerNameInvalid});
  }

  // Held locally until the handshake succeeds, so is_tls() stays false on failure.
  auto stream = std::make_unique<TlsStream>(state_->socket, *trust.context_);
  SSL* ssl = stream->native_handle();
  if (is_ip) {
    // An address is matched against the IP entries of the certificate. No server name is sent, as
    // that TLS extension carries DNS names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str()) != 1) {
      co_return std::unexpected(NetError{NetFailure::TlsProviderUnusable});
    }
  } else {
    // Refuses a wildcard that covers part of a label, such as "f*.example.org"; "*.example.org"
    // can still match.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Both calls are needed: the first tells the server which name is wanted, the second makes
    // OpenSSL check the certificate against it.
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
      co_return std::unexpected(NetError{NetFailure::TlsProviderUnusable});
    }
  }
  // Without this an OpenSSL client would complete the handshake whatever the certificate check
  // found.
  stream->set_verify_mode(asio::ssl::verify_peer);

  auto outcome =
      co_await detail::with_deadline(stream->async_handshake(asio::ssl::stream_base::client, detail::kTuple), deadline);
  if (!outcome) {
    co_return std::unexpected(state_->fail(NetError{NetFailure::Timeout}));
  }
  const auto [error] = *outcome;
  if (error) {
    // Asked before the general error, because it tells why the certificate was refused.
    const long verify_result = SSL_get_verify_result(ssl);
    if (verify_result != X509_V_OK) {
      co_return std::unexpected(
          state_->fail(NetError{NetFailure::TlsRejected, error, detail::certificate_outcome(verify_result)}));
    }
    if (peer_closed(error)) {
      co_return std::unexpected(state_->fail(NetError{NetFailure::Closed, error}));
    }
    if (error.category() == asio::error::get_ssl_category()) {
      co_return std::unexpected(state_->fail(NetError{NetFailure::TlsRejected, error}));
    }
    co_return std::unexpected(state_->fail(NetError{NetFailure::Io, error}));
  }
  state_->tls_context = trust.context_;
  state_->tls = std::move(stream);
  co_return NetResult<void>{};
}

bool Connection::is_tls() const { return state_ && state_->tls != nullptr; }

// The returned line includes its LF, and max_bytes counts it. Bytes after the LF stay buffered for
// the next read.
asio::awaitable<NetResult<std::string>> Connection::read_line(std::size_t max_bytes, Clock::time_point deadline) {
  if (!state_) {
    co_return std::unexpected(NetError{NetFailure::NotConnected});
  }
  State& state = *state_;
  while (true) {
    const std::string_view pending = std::string_view(state.buffer).substr(state.consumed);
    // Resumes where the last search stopped, so a long line arriving in pieces is not searched
    // again from its start.
    const std::size_t lf = pending.find('\n', state.scanned);
    if (lf != std::string_view::npos) {
      // With max_bytes 5, "abcd" plus LF passes and "abcde" plus LF is refused.
      if (lf + 1 > max_bytes) {
        co_return std::unexpected(state.fail(NetError{NetFailure::LineTooLong}));
      }
      std::string line(pending.substr(0, lf + 1));
      state.consumed += lf + 1;
      state.scanned = 0;
      co_return line;
    }
    state.scanned = pending.size();
    // The LF would come after these bytes and exceed the limit, so there is no point in reading
    // on.
    if (pending.size() >= max_bytes) {
      co_return std::unexpected(state.fail(NetError{NetFailure::LineTooLong}));
    }
    auto filled = co_await state.fill(kReadChunk, deadline);
    if (!filled) {
      co_return std::unexpected(filled.error());
    }
  }
}

asio::awaitable<NetResult<std::string>> Connection::read_exact(std::size_t count, Clock::time_point deadline) {
  if (!state_) {
    co_return std::unexpected(NetError{NetFailure::NotConnected});
  }
  State& state = *state_;
  while (state.pending() < count) {
    // Asks for at most 1 MiB at a time, so memory grows with what arrives, not with the announced
    // count. fill may read past the request; the surplus stays buffered. A count of 0 reads
    // nothing.
    auto filled = co_await state.fill(std::min(count - state.pending(), std::size_t{1} << 20), deadline);
    if (!filled) {
      co_return std::unexpected(filled.error());
    }
  }
  std::string bytes = state.buffer.substr(state.consumed, count);
  state.consumed += count;
  // consumed has moved, so an old search offset could make read_line skip an LF.
  state.scanned = 0;
  co_return bytes;
}

std::size_t Connection::buffered_bytes() const { return state_ ? state_->pending() : 0; }

std::optional<std::size_t> Connection::unacknowledged_bytes() const {
  if (!state_ || !state_->socket.is_open()) return std::nullopt;
  // The sequence numbers written and acknowledged stay readable after a reset.
  int queued = 0;
  // Counts bytes at the TCP level, sent or not, so over TLS this is the size of the records, not
  // of the text.
  if (::ioctl(state_->socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

asio::awaitable<NetResult<void>> Connection::wait_acknowledged(Clock::time_point deadline) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (!state_ || state_->broken || !state_->socket.is_open()) {
      co_return std::unexpected(NetError{NetFailure::NotConnected});
    }
    const std::optional<std::size_t> queued = unacknowledged_bytes();
    // An unreadable queue length ends the wait as success, just like an empty queue.
    if (!queued || *queued == 0) co_return NetResult<void>{};
    // A reset or a close by the peer ends the wait: the queue would never
    // empty then. (What the peer sends is left to be read: a TLS record may
    // come at any time.)
    pollfd watched{state_->socket.native_handle(), POLLRDHUP, 0};
    // A zero timeout keeps the executor's thread from blocking. Errors and hang-ups are reported
    // by poll even though only POLLRDHUP is asked for.
    if (::poll(&watched, 1, 0) != 0) {
      co_return std::unexpected(state_->fail(NetError{NetFailure::Closed}));
    }
    // Checked after the queue, so one found empty at the deadline still succeeds.
    if (Clock::now() >= deadline) co_return std::unexpected(state_->fail(NetError{NetFailure::Timeout}));
    pause.expires_after(std::chrono::milliseconds(2));
    (void)co_await pause.async_wait(detail::kTuple);
  }
}

// Only a view is held across the wait, so the bytes must stay alive until it ends.
asio::awaitable<NetResult<void>> Connection::write_all(std::span<const std::uint8_t> bytes,
                                                       Clock::time_point deadline) {
  if (!state_ || state_->broken || !state_->socket.is_open()) {
    co_return std::unexpected(NetError{NetFailure::NotConnected});
  }
  auto outcome = co_await detail::with_deadline(state_->write(asio::buffer(bytes.data(), bytes.size())), deadline);
  if (!outcome) {
    // Part of the data may already be out, so the connection is given up instead of letting a
    // later write continue mid-message.
    co_return std::unexpected(state_->fail(NetError{NetFailure::Timeout}));
  }
  const auto [error, written] = *outcome;
  if (error) {
    co_return std::unexpected(state_->fail(NetError{peer_closed(error) ? NetFailure::Closed : NetFailure::Io, error}));
  }
  (void)written;
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<void>> Connection::write_all(std::string_view text, Clock::time_point deadline) {
  co_return co_await write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), deadline);
}

// Can be called again, and does nothing on a moved-from object. It shuts down TCP without a TLS
// closing message, and ignores errors because the peer may be gone already.
void Connection::close() {
  if (!state_) {
    return;
  }
  asio::error_code ignored;
  if (state_->socket.is_open()) {
    state_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    state_->socket.close(ignored);
  }
  state_->broken = true;
}

// Tells what this side has noticed: a close by the peer shows only after an operation has failed
// on it.
bool Connection::is_open() const { return state_ && !state_->broken && state_->socket.is_open(); }

}  // namespace larkspine::mail::policy
