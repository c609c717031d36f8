/*
 * Decides from host text, port and TLS mode whether an endpoint may be used, and which actions a
 * connection may take in its present stage. A validated endpoint's security picks the first stage;
 * begin_starttls and complete_starttls then lead from Plaintext through StartTlsInProgress to Tls.
 * No stage is stored here: the caller keeps it, passes it in and replaces it with the one
 * returned.
 */
#include <larkspine/mail/policy/hostname.hpp>

#include <larkspine/mail/core/text.hpp>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

namespace larkspine::mail::policy {
namespace {

constexpr std::string_view kPlaintextRefused =
    "Unencrypted mail connections are only permitted to this computer. This server is not on this computer, so "
    "the connection was refused.";
constexpr std::string_view kNotEncryptedYet = "The connection is not encrypted yet, so nothing was sent to the server.";
constexpr std::string_view kStartTlsMissing =
    "This account requires an encrypted connection, and the server did not offer one. The connection was closed "
    "without sending anything.";
constexpr std::string_view kIpAddressWarning =
    "This server is configured by IP address. Certificate validation will require the certificate to name that "
    "IP, which most mail providers do not issue.";

MailError error_with(MailErrorKind kind, std::string_view diagnostic) {
  return with_diagnostic(new_mail_error(kind), diagnostic);
}

MailError error_with(MailErrorKind kind, std::string_view message, std::string_view diagnostic) {
  return with_diagnostic(with_message(new_mail_error(kind), message), diagnostic);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool parses_as_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) {
    return false;
  }
  const std::string copy(text);
  std::array<unsigned char, 4> bytes{};
  return ::inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1;
}

std::optional<std::array<unsigned char, 16>> parse_ipv6(std::string_view text) {
  if (text.empty() || text.size() > 64) {
    return std::nullopt;
  }
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  return bytes;
}

// Strips brackets only as a pair: "[::1]" gives "::1", while "[::1" stays whole and then fails to
// parse as an address.
std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool is_ip_literal(std::string_view host) {
  const std::string_view bare = without_brackets(host);
  return parses_as_ipv4(bare) || parse_ipv6(bare).has_value();
}

}  // namespace

// Expects lower case: "Localhost" would match neither the name nor an address. Another name that
// resolves to this computer also gives false.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost") {
    return true;
  }
  const std::string_view bare = without_brackets(host);
  if (parses_as_ipv4(bare)) {
    return bare.substr(0, bare.find('.')) == "127";
  }
  const auto v6 = parse_ipv6(bare);
  if (!v6) {
    return false;
  }
  static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *v6 == kLoopback;
}

TransportStage initial_transport_stage(TlsMode security) {
  switch (security) {
    case TlsMode::Implicit:
      return TransportStage::Tls;
    case TlsMode::StartTlsRequired:
      return TransportStage::Plaintext;
    case TlsMode::PlaintextLocalhostOnly:
      return TransportStage::LoopbackPlaintext;
  }
  // A value outside the enum lands in a stage that refuses a protected exchange.
  return TransportStage::Plaintext;
}

Result<ValidatedEndpoint> validate_transport_endpoint(std::string_view raw_host, std::uint16_t port, TlsMode tls_mode) {
  const std::string_view trimmed = trim_white_space(raw_host);
  // 253 is the longest DNS name in text form; it is measured in bytes, after trimming.
  if (trimmed.empty() || trimmed.size() > 253) {
    return std::unexpected(error_with(MailErrorKind::AccountConfigurationInvalid, "transport.host_length_invalid"));
  }
  // Walks characters, not bytes, so that white space of several bytes is found and a trailing
  // UTF-8 byte such as 0x85 is not taken for a control.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const Utf8Char c = decode_utf8_char(trimmed, pos);
    pos += c.length;
    if (is_white_space(c.code_point) || is_control(c.code_point)) {
      return std::unexpected(
          error_with(MailErrorKind::AccountConfigurationInvalid, "transport.host_contains_whitespace_or_control"));
    }
  }
  if (port == 0) {
    return std::unexpected(error_with(MailErrorKind::AccountConfigurationInvalid, "transport.port_zero"));
  }

  ValidatedEndpoint endpoint;
  // Must come before the loopback test, which compares the name exactly.
  endpoint.host = to_ascii_lower(trimmed);
  endpoint.port = port;
  endpoint.tls_mode = tls_mode;
  endpoint.security = tls_mode;

  const bool loopback = is_loopback_host(endpoint.host);
  if (tls_mode == TlsMode::PlaintextLocalhostOnly) {
    if (!loopback) {
      return std::unexpected(
          error_with(MailErrorKind::TlsDowngradeRefused, kPlaintextRefused, "transport.plaintext_to_non_loopback"));
    }
    // Leaves without warnings, since those below concern certificates and TLS ports.
    return endpoint;
  }

  if (!loopback && is_ip_literal(endpoint.host)) {
    endpoint.warnings.emplace_back(kIpAddressWarning);
  }
  const std::string port_text = std::to_string(port);
  // An unusual port only warns. An IP address outside loopback on port 993 with STARTTLS thus
  // returns an endpoint with two warnings.
  if (tls_mode == TlsMode::StartTlsRequired && (port == 465 || port == 993)) {
    endpoint.warnings.push_back("Port " + port_text +
                                " normally uses TLS from the first byte. STARTTLS is still required; if the server "
                                "does not offer it, the connection will be refused.");
  }
  if (tls_mode == TlsMode::Implicit && (port == 25 || port == 110 || port == 143 || port == 587)) {
    endpoint.warnings.push_back("Port " + port_text +
                                " is normally a plaintext-greeting port. Implicit TLS is still enforced; if the "
                                "server does not expect it, the connection will fail rather than downgrade.");
  }
  return endpoint;
}

Result<void> check_transport_action(TransportStage stage, TransportAction action) {
  const auto refused_a = [] {
    return std::unexpected(
        error_with(MailErrorKind::TlsDowngradeRefused, kNotEncryptedYet, "transport.action_before_tls"));
  };
  const auto refused_b = [] { return std::unexpected(policy_violation_error("transport.action_not_permitted")); };
  // Settled before the switch, so the switch deals only with the greeting, capabilities and
  // StartTls. This refusal carries a message about the missing encryption; the others are policy
  // violations.
  if (action == TransportAction::ProtectedExchange) {
    if (stage == TransportStage::Tls || stage == TransportStage::LoopbackPlaintext) {
      return {};
    }
    return refused_a();
  }
  switch (stage) {
    case TransportStage::Plaintext:
      return {};
    // Between the STARTTLS command and the end of the handshake nothing else may be sent or read
    // as protocol text.
    case TransportStage::StartTlsInProgress:
      return refused_b();
    case TransportStage::Tls:
    case TransportStage::LoopbackPlaintext:
      // TLS is already running, or the loopback connection stays in plaintext; neither can be
      // upgraded from here.
      if (action == TransportAction::StartTls) {
        return refused_b();
      }
      return {};
  }
  return refused_b();
}

// A missing offer is refused only when tls_mode demands STARTTLS; otherwise security comes back as
// given, whatever was advertised.
Result<TlsMode> require_starttls_offer(TlsMode tls_mode, TlsMode security, bool starttls_advertised) {
  if (tls_mode == TlsMode::StartTlsRequired && !starttls_advertised) {
    return std::unexpected(
        error_with(MailErrorKind::TlsDowngradeRefused, kStartTlsMissing, "transport.starttls_not_advertised"));
  }
  return security;
}

// A second call with the returned stage fails, as that stage is no longer Plaintext.
Result<TransportStage> begin_starttls(TransportStage stage) {
  if (stage != TransportStage::Plaintext) {
    return std::unexpected(policy_violation_error("transport.starttls_from_invalid_stage"));
  }
  return TransportStage::StartTlsInProgress;
}

// The stage is checked before the handshake result, so a call out of order is reported as such
// even when the handshake failed too. A failed handshake passes its error on unchanged and yields
// no stage, so the caller gets nothing that would permit a protected exchange.
Result<TransportStage> complete_starttls(TransportStage stage, Result<void> handshake) {
  if (stage != TransportStage::StartTlsInProgress) {
    return std::unexpected(policy_violation_error("transport.starttls_completed_from_invalid_stage"));
  }
  if (!handshake) {
    return std::unexpected(std::move(handshake.error()));
  }
  return TransportStage::Tls;
}

MailError tls_validation_failed_error(std::string_view code) {
  return error_with(MailErrorKind::TlsValidationFailed, code);
}

}  // namespace larkspine::mail::policy
