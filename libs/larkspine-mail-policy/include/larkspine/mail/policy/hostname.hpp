#pragma once

// The transport policy: which mail endpoints may be reached and which step may
// be taken on a connection in each stage. Pure functions, no state.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/presets.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::policy {

struct ValidatedEndpoint {
  std::string host;  // trimmed, ASCII lower-cased; IPv6 brackets kept
  std::vector<std::string> warnings;
  std::uint16_t port = 0;
  TlsMode tls_mode = TlsMode::Implicit;
  TlsMode security = TlsMode::Implicit;
};

enum class TransportStage : std::uint8_t {
  Plaintext = 0,
  StartTlsInProgress = 1,
  Tls = 2,
  LoopbackPlaintext = 3,
};

enum class TransportAction : std::uint8_t {
  ReadGreeting = 0,
  QueryCapabilities = 1,
  StartTls = 2,
  ProtectedExchange = 3,
};

// The stage right after the TCP connection, from the endpoint's security.
[[nodiscard]] TransportStage initial_transport_stage(TlsMode security);

[[nodiscard]] Result<ValidatedEndpoint> validate_transport_endpoint(std::string_view host, std::uint16_t port,
                                                                    TlsMode tls_mode);

[[nodiscard]] Result<void> check_transport_action(TransportStage stage, TransportAction action);

[[nodiscard]] Result<TlsMode> require_starttls_offer(TlsMode tls_mode, TlsMode security, bool starttls_advertised);

[[nodiscard]] Result<TransportStage> begin_starttls(TransportStage stage);

// handshake: the outcome of the TLS handshake that followed STARTTLS.
[[nodiscard]] Result<TransportStage> complete_starttls(TransportStage stage, Result<void> handshake);

[[nodiscard]] MailError tls_validation_failed_error(std::string_view code);

// Server text made fit to show: controls and invisible characters dropped,
// white space collapsed, at most 200 visible characters; none when empty.
[[nodiscard]] std::optional<std::string> sanitize_display_text(std::string_view text);

// Whether a host text names this computer (no name lookup).
[[nodiscard]] bool is_loopback_host(std::string_view lower_cased_host);

}  // namespace larkspine::mail::policy
