/*
 * Plays a scripted server for one client on a thread of its own. The constructor binds and listens
 * before it starts the thread, so a client may connect as soon as the object exists. run()
 * accepts, then works through the steps until one fails, switching from plain socket calls to
 * OpenSSL once start_tls has made an SSL object. Bytes read wait in a buffer until a step consumes
 * and records them. The accessors join the thread before they read the results.
 */
#include <larkspine/mail/policy/scripted_peer.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace larkspine::mail::policy::testing {
namespace {

// Applies to each blocking receive or send on the accepted socket, so a silent client makes a step
// fail instead of hanging the test.
constexpr int kIoTimeoutSeconds = 20;

SSL_CTX* make_server_context(const KeyAndCert& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (ctx == nullptr || cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    throw std::runtime_error("scripted peer: bad TLS identity");
  }
  // The context holds its own references to the certificate and key by now, so these are released
  // here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<PeerStep> script, std::optional<KeyAndCert> identity, bool implicit_tls,
                           bool ipv6, int receive_buffer)
    : script_(std::move(script)), identity_(std::move(identity)), implicit_tls_(implicit_tls) {
  listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen() because an accepted socket takes its buffer size from the listening one,
  // and the TCP window is settled while connecting.
  if (receive_buffer > 0) {
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin6_port);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // The port was asked for as 0 and read back with getsockname. If it is still 0, the bind did not
  // work, which is how a failed bind is noticed.
  if (::listen(listen_fd_, 4) != 0 || port_ == 0) {
    throw std::runtime_error("scripted peer: cannot listen");
  }
  thread_ = std::thread([this] { run(); });
}

// The shutdown wakes an accept() that no client ever answered; without it the join would wait
// forever. The descriptor is closed only after the thread has stopped using it.
ScriptedPeer::~ScriptedPeer() {
  if (thread_.joinable()) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
  }
  ::close(listen_fd_);
}

// A client must have connected, or the join waits in accept(). Later calls find the thread already
// joined and return the same bytes.
std::string ScriptedPeer::received() {
  if (thread_.joinable()) {
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  return received_;
}

// Goes through received() so that the script has ended before the name is read.
std::string ScriptedPeer::sni() {
  (void)received();
  std::lock_guard lock(mutex_);
  return sni_;
}

bool ScriptedPeer::completed() {
  (void)received();
  std::lock_guard lock(mutex_);
  return completed_;
}

void ScriptedPeer::run() {
  const int fd = ::accept(listen_fd_, nullptr, nullptr);
  if (fd < 0) {
    return;
  }
  timeval timeout{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  SSL_CTX* ctx = identity_ ? make_server_context(*identity_) : nullptr;
  SSL* ssl = nullptr;
  std::string pending;  // read from the client but not yet consumed by a step

  const auto record = [&](std::string_view bytes) {
    std::lock_guard lock(mutex_);
    received_.append(bytes);
  };
  // Appends at most limit bytes to pending. False covers a closed connection, an error and a
  // timeout alike.
  const auto read_more = [&](std::size_t limit = 16384) -> bool {
    char chunk[16384];
    const int want = static_cast<int>(std::min(limit, sizeof chunk));
    const long n = ssl ? SSL_read(ssl, chunk, want) : ::recv(fd, chunk, static_cast<std::size_t>(want), 0);
    if (n <= 0) {
      return false;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  // Consumes up to and including the terminator and leaves the rest for the next step: with "\n",
  // a pending "A\r\nB" records "A\r\n" and keeps "B". When the client stops early, what did arrive
  // is still recorded.
  const auto read_through = [&](std::string_view terminator) -> bool {
    while (true) {
      const auto at = pending.find(terminator);
      if (at != std::string::npos) {
        record(std::string_view(pending).substr(0, at + terminator.size()));
        pending.erase(0, at + terminator.size());
        return true;
      }
      if (!read_more()) {
        record(pending);
        pending.clear();
        return false;
      }
    }
  };
  const auto start_tls = [&]() -> bool {
    if (ctx == nullptr) {
      return false;
    }
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_accept(ssl) == 1;
    // Kept even when the handshake failed, so a test can see which name a client asked for before
    // it gave up.
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard lock(mutex_);
      sni_ = name;
    }
    return ok;
  };

  bool ok = !implicit_tls_ || start_tls();
  for (std::size_t i = 0; ok && i < script_.size(); ++i) {
    const PeerStep& step = script_[i];
    switch (step.kind) {
      case PeerStep::Kind::Send: {
        const long n = ssl ? SSL_write(ssl, step.text.data(), static_cast<int>(step.text.size()))
                           : ::send(fd, step.text.data(), step.text.size(), MSG_NOSIGNAL);
        ok = n == static_cast<long>(step.text.size());
        break;
      }
      case PeerStep::Kind::ReadLine:
        ok = read_through("\n");
        break;
      case PeerStep::Kind::ReadUntil:
        ok = read_through(step.text);
        break;
      case PeerStep::Kind::StartTls:
        ok = start_tls();
        break;
      case PeerStep::Kind::Close:
        // Ends the loop with ok still true: steps after Close are skipped and the script counts as
        // completed. The socket itself is closed at the end of run().
        i = script_.size();
        break;
      case PeerStep::Kind::Pause:
        std::this_thread::sleep_for(step.pause);
        break;
      case PeerStep::Kind::ReadSlowlyUntil: {
        ok = false;
        while (true) {
          const auto at = pending.find(step.text);
          if (at != std::string::npos) {
            record(std::string_view(pending).substr(0, at + step.text.size()));
            pending.erase(0, at + step.text.size());
            ok = true;
            break;
          }
          // Keep memory flat: only a tail that may start the terminator stays.
          if (pending.size() >= step.text.size()) {
            // No full terminator is pending here, so at most its length less one byte can be the
            // start of one. With a 5-byte terminator and 12 bytes pending, 8 are recorded and 4
            // stay.
            const std::size_t cut = pending.size() - (step.text.size() - 1);
            record(std::string_view(pending).substr(0, cut));
            pending.erase(0, cut);
          }
          std::size_t taken = 0;
          bool found = false;
          // One read may bring less than asked for, so reads are added up until the chunk is full;
          // otherwise small TLS records would slow the peer far below the intended rate.
          while (taken < step.chunk && !found) {
            const std::size_t before = pending.size();
            if (!read_more(step.chunk - taken)) {
              break;
            }
            taken += pending.size() - before;
            // Starts a terminator's length before the new bytes, so one split across two reads is
            // found without searching everything again: 100 bytes before and a length of 5 start
            // the search at 95.
            const std::size_t from = before >= step.text.size() ? before - step.text.size() : 0;
            found = pending.find(step.text, from) != std::string::npos;
          }
          // Nothing came at all: the client has gone or the receive timed out, and the step fails
          // because ok is still false.
          if (taken == 0) {
            break;
          }
          if (!found) {
            std::this_thread::sleep_for(step.pause);
          }
        }
        break;
      }
      case PeerStep::Kind::ReadToEnd:
        // The client's end of stream is the expected way out, so ok stays true; a receive timeout
        // ends the step in the same way.
        while (read_more()) {
        }
        record(pending);
        pending.clear();
        break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    completed_ = ok;
  }
  if (ssl != nullptr) {
    // Frees the session without sending a TLS close alert, so the client sees just the TCP
    // connection end. The descriptor is not owned by the SSL object and is closed separately.
    SSL_free(ssl);
  }
  if (ctx != nullptr) {
    SSL_CTX_free(ctx);
  }
  ERR_clear_error();
  ::close(fd);
}

}  // namespace larkspine::mail::policy::testing
