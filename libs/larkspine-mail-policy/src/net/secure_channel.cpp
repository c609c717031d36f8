/*
 * Brings a connection to the point where protected exchanges may start, over implicit TLS,
 * STARTTLS or plaintext to a loopback peer. What is specific to the mail protocol goes through the
 * hooks, while a local stage value records how far the transport has come and is put to
 * check_transport_action before the greeting, the capability queries, STARTTLS and the final
 * hand-over. The first failure ends the coroutine and is returned as a value.
 */
#include <larkspine/mail/policy/secure_channel.hpp>

namespace larkspine::mail::policy {
namespace {

// Shared by both TLS modes; a hook turns each failure into the caller's kind of error. The
// deadline is counted from this call, so a slow greeting does not eat into the handshake's time.
asio::awaitable<Result<void>> handshake(Connection& connection, const ValidatedEndpoint& endpoint,
                                        const TlsTrust& trust, Clock::duration timeout, SecureChannelHooks& hooks) {
  // Plaintext bytes still unread could be taken for the server's first words
  // over TLS: refuse them rather than keep them.
  if (const std::size_t pending = connection.buffered_bytes(); pending > 0) {
    co_return std::unexpected(hooks.data_before_handshake(pending));
  }
  auto tls = co_await connection.start_tls(endpoint.host, trust, deadline_after(timeout));
  if (tls) co_return Result<void>{};
  // start_tls can report unread plaintext itself, even though the check above passed; both cases
  // end in the same hook and so look alike to the caller.
  if (tls.error().failure == NetFailure::BufferedDataBeforeTls) {
    co_return std::unexpected(hooks.data_before_handshake(connection.buffered_bytes()));
  }
  co_return std::unexpected(hooks.tls_failed(tls.error()));
}

}  // namespace

asio::awaitable<Result<SecureChannel>> secure_channel(Connection& connection, const ValidatedEndpoint& endpoint,
                                                      const TlsTrust& trust, Clock::duration handshake_timeout,
                                                      SecureChannelHooks& hooks) {
  TransportStage stage = initial_transport_stage(endpoint.security);
  if (stage == TransportStage::LoopbackPlaintext) {
    // Plaintext depends on the address the connection really has, not on the configured host name.
    // A peer address that cannot be told is refused like a remote one.
    const auto peer = connection.peer_address();
    if (!peer || !is_loopback_address(*peer)) co_return std::unexpected(hooks.peer_not_loopback(peer));
  }
  if (endpoint.security == TlsMode::Implicit) {
    if (auto tls = co_await handshake(connection, endpoint, trust, handshake_timeout, hooks); !tls) {
      co_return std::unexpected(std::move(tls.error()));
    }
  }

  if (auto allowed = check_transport_action(stage, TransportAction::ReadGreeting); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto greeting = co_await hooks.read_greeting();
  if (!greeting) co_return std::unexpected(std::move(greeting.error()));

  if (endpoint.security == TlsMode::StartTlsRequired) {
    bool advertised = false;
    // An empty value means that the greeting left the question open, which is not a no: only then
    // is the server asked. A greeting that did answer saves the round trip.
    if (*greeting) {
      advertised = **greeting;
    } else {
      if (auto allowed = check_transport_action(stage, TransportAction::QueryCapabilities); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
      }
      auto queried = co_await hooks.query_capabilities();
      if (!queried) co_return std::unexpected(std::move(queried.error()));
      advertised = *queried;
    }
    if (auto offer = require_starttls_offer(endpoint.tls_mode, endpoint.security, advertised); !offer) {
      co_return std::unexpected(std::move(offer.error()));
    }
    if (auto allowed = check_transport_action(stage, TransportAction::StartTls); !allowed) {
      co_return std::unexpected(std::move(allowed.error()));
    }
    auto begun = begin_starttls(stage);
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    stage = *begun;
    if (auto sent = co_await hooks.send_starttls(); !sent) co_return std::unexpected(std::move(sent.error()));
    auto tls = co_await handshake(connection, endpoint, trust, handshake_timeout, hooks);
    // The handshake's result goes in whole, success or failure, and the stage moves on only when
    // complete_starttls returns a new one.
    auto completed = complete_starttls(stage, std::move(tls));
    if (!completed) co_return std::unexpected(std::move(completed.error()));
    stage = *completed;
    // Only what is said over TLS counts.
    if (auto allowed = check_transport_action(stage, TransportAction::QueryCapabilities); !allowed) {
      co_return std::unexpected(std::move(allowed.error()));
    }
    // Only a failure of this second query matters here; the value it returns is not used to decide
    // anything further.
    if (auto again = co_await hooks.query_capabilities(); !again) {
      co_return std::unexpected(std::move(again.error()));
    }
  }

  if (auto allowed = check_transport_action(stage, TransportAction::ProtectedExchange); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  co_return SecureChannel{stage, endpoint.security == TlsMode::StartTlsRequired};
}

}  // namespace larkspine::mail::policy
