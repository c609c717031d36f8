/*
 * Turns an account's login data into an authenticated SMTP session and carries the command
 * exchanges made on it. smtp_connect keeps a session the config already holds; otherwise
 * smtp_session_setup connects, lets policy::secure_channel drive the greeting, EHLO and STARTTLS
 * steps through SmtpChannelHooks, and then authenticates with the capabilities last read. Commands
 * go through exchange, which pairs a line with its reply. The session is stored in the config only
 * once authentication has succeeded, so a failed set-up leaves config.session empty.
 */
#include <larkspine/mail/smtp/transport.hpp>

#include "transport/protocol.hpp"

#include <larkspine/crypto/secret_bytes.hpp>

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/policy/secure_channel.hpp>

#include <array>

namespace larkspine::mail::smtp {
namespace {

using policy::Clock;
using policy::deadline_after;

constexpr std::string_view kStartTlsRefused =
    "The server advertised an encrypted connection and then refused to start one. The connection was closed "
    "without sending anything.";
constexpr std::string_view kPeerNotLoopback =
    "This server was configured as being on this computer, but the connection reached somewhere else. Nothing was "
    "sent.";
constexpr std::string_view kNotEncrypted = "The connection could not be encrypted, so it was closed. Nothing was sent.";

// Bounds the answer loop in try_mechanism, so a server that keeps sending 334 cannot hold the
// client there. LOGIN needs two answers, one for the user name and one for the password.
constexpr int kMaxChallengeAnswers = 3;

// Only 2xx counts. The intermediate codes 334 and 354 are not positive here, so code that expects
// them has to compare the code itself.
bool is_positive(std::uint16_t code) { return code >= 200 && code <= 299; }

// The size is passed along with the pointer, so the NUL bytes inside a PLAIN credential string are
// encoded instead of ending it.
std::string base64_of(std::string_view text) {
  return base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// One command exchange: the line is written and its reply read under one
// deadline, so no server step takes longer than the timeout.
asio::awaitable<std::expected<SmtpReply, SmtpFailure>> exchange(policy::Connection& connection, std::string_view line,
                                                                Clock::duration timeout,
                                                                std::size_t max_reply = detail::kMaxReplyBytes) {
  // The deadline is fixed once, before the write: with a 30 s timeout, a write that takes 10 s
  // leaves 20 s for the reply. The line is held as a view across the suspensions, so its text must
  // live until the exchange has finished.
  const Clock::time_point deadline = deadline_after(timeout);
  if (auto written = co_await connection.write_all(line, deadline); !written) {
    co_return std::unexpected(detail::failure_from_net(written.error(), false));
  }
  co_return co_await detail::read_reply(connection, deadline, max_reply);
}

// The server speaks first, so this reads without writing. A greeting such as 554 is reported as
// the service being unavailable, and its code and text are not passed on.
asio::awaitable<Result<void>> read_smtp_greeting(policy::Connection& connection, Clock::duration timeout) {
  auto reply = co_await detail::read_reply(connection, deadline_after(timeout), detail::kMaxReplyBytes);
  if (!reply) {
    co_return std::unexpected(map_smtp_error(SmtpStage::Greeting, reply.error()));
  }
  if (!is_positive(reply->code)) {
    co_return std::unexpected(smtp_unavailable_error("smtp.greeting.not_positive"));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<detail::EhloCapabilities>> smtp_ehlo(policy::Connection& connection, std::string_view ehlo_name,
                                                            Clock::duration timeout) {
  const std::string line = "EHLO " + std::string(ehlo_name) + "\r\n";
  // The EHLO reply gets the tighter 4096-byte limit instead of the 64 KiB default of exchange.
  auto reply = co_await exchange(connection, line, timeout, detail::kMaxEhloReplyBytes);
  if (!reply) {
    co_return std::unexpected(map_smtp_error(SmtpStage::Ehlo, reply.error()));
  }
  // There is no fallback to HELO: a server that refuses EHLO ends the set-up.
  if (!is_positive(reply->code)) {
    SmtpFailure failure{SmtpFailureKind::UnexpectedReply, std::move(*reply)};
    const MailError error = map_smtp_error(SmtpStage::Ehlo, failure);
    co_return std::unexpected(error);
  }
  co_return detail::parse_ehlo(*reply);
}

// What one mechanism came to.
enum class MechanismEnd { Authenticated, Refused, GivenUp };

// Runs one AUTH exchange to its end. An unexpected result means the exchange itself broke down and
// the connection should not be used for another mechanism. Refused leaves the server's reply in
// last_refusal, while GivenUp leaves last_refusal as an earlier mechanism set it.
asio::awaitable<std::expected<MechanismEnd, SmtpFailure>> try_mechanism(policy::Connection& connection,
                                                                        std::string_view mechanism,
                                                                        const SmtpClientConfig& config,
                                                                        std::optional<SmtpReply>& last_refusal) {
  std::string first_line;
  std::string plain_answer;
  if (mechanism == "PLAIN") {
    std::string credentials;
    // The PLAIN message is an authorization identity, NUL, user name, NUL, password. The identity
    // is left empty, so the message starts with NUL: the name "ann" with the password "pw" gives 7
    // bytes, or 12 characters of base64.
    credentials.push_back('\0');
    credentials += config.username;
    credentials.push_back('\0');
    credentials += config.secret.view();
    plain_answer = base64_of(credentials);
    ::larkspine::crypto::wipe(credentials);
    // Base64 is reversible, so this line is as secret as the password and is wiped after the
    // exchange, whether or not that succeeded.
    first_line = "AUTH PLAIN " + plain_answer + "\r\n";
  } else {
    first_line = "AUTH " + std::string(mechanism) + "\r\n";
  }
  auto reply = co_await exchange(connection, first_line, config.timeout);
  ::larkspine::crypto::wipe(first_line);

  int answers = 0;
  std::expected<MechanismEnd, SmtpFailure> end = MechanismEnd::Refused;
  // Each round judges one reply, and only a 334 gets as far as building an answer. The outcomes
  // leave by break, not co_return, so that they pass the wipe of plain_answer below.
  while (true) {
    if (!reply) {
      end = std::unexpected(reply.error());
      break;
    }
    if (answers == kMaxChallengeAnswers || (reply->code != 235 && reply->code != 334)) {
      last_refusal = std::move(*reply);
      end = MechanismEnd::Refused;
      break;
    }
    if (reply->code == 235) {
      end = MechanismEnd::Authenticated;
      break;
    }
    // 334: a challenge.
    std::string answer;
    if (mechanism == "PLAIN") {
      // The credentials already went out with the AUTH command. A server that still sends a
      // challenge gets the same answer again.
      answer = plain_answer;
    } else if (mechanism == "LOGIN") {
      // The prompt is base64 in the reply text. The view made from it points into decoded, which
      // must therefore stay alive while the prompt is compared.
      const auto decoded = base64_decode_strict(reply->text);
      const std::string_view prompt =
          decoded ? std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())
                  : std::string_view{};
      if (decoded && prompt.size() > 8 &&
          (starts_with_ignoring_case(prompt, "user name") || starts_with_ignoring_case(prompt, "username"))) {
        answer = base64_of(config.username);
      } else if (decoded && prompt.size() > 8 && starts_with_ignoring_case(prompt, "password")) {
        answer = base64_of(config.secret.view());
      } else {
        // No "*" is sent here, so the server may still be waiting for an answer. Returning a
        // failure instead of GivenUp keeps smtp_authenticate from sending another AUTH into that
        // open exchange.
        SmtpFailure unanswerable{SmtpFailureKind::UnanswerableChallenge};
        end = std::unexpected(unanswerable);
        break;
      }
    } else {
      // A challenge we cannot answer: cancel the exchange (RFC 4954 "*") so the
      // server is not left waiting for a SASL answer, then move on.
      auto cancelled = co_await exchange(connection, "*\r\n", config.timeout);
      if (!cancelled) {
        end = std::unexpected(cancelled.error());
        break;
      }
      // The code of the reply to "*" is not looked at, and last_refusal stays untouched, because
      // the server has not judged the credentials.
      end = MechanismEnd::GivenUp;
      break;
    }
    answer += "\r\n";
    ++answers;
    reply = co_await exchange(connection, answer, config.timeout);
    ::larkspine::crypto::wipe(answer);
  }
  ::larkspine::crypto::wipe(plain_answer);
  co_return end;
}

// Runs only on a channel that secure_channel has made safe for credentials.
asio::awaitable<Result<void>> smtp_authenticate(policy::Connection& connection, const SmtpClientConfig& config,
                                                const detail::EhloCapabilities& caps) {
  // The order is the client's own: a server that lists "LOGIN PLAIN" is still tried with PLAIN
  // first. The comparison is exact, which works because parse_ehlo supplies the names in upper
  // case.
  static constexpr std::array<std::string_view, 4> kPreference = {"PLAIN", "LOGIN", "DIGEST-MD5", "CRAM-MD5"};
  std::vector<std::string_view> candidates;
  for (const auto mechanism : kPreference) {
    if (std::find(caps.auth_mechanisms.begin(), caps.auth_mechanisms.end(), mechanism) != caps.auth_mechanisms.end()) {
      candidates.push_back(mechanism);
    }
  }
  // This also catches a server that advertises no AUTH at all: a session is never set up without
  // authentication.
  if (candidates.empty()) {
    SmtpFailure failure{SmtpFailureKind::NoUsableMechanism};
    const MailError error = map_smtp_error(SmtpStage::Auth, failure);
    co_return std::unexpected(error);
  }
  std::optional<SmtpReply> last_refusal;
  for (const auto mechanism : candidates) {
    auto end = co_await try_mechanism(connection, mechanism, config, last_refusal);
    if (!end) {
      co_return std::unexpected(map_smtp_error(SmtpStage::Auth, end.error()));
    }
    if (*end == MechanismEnd::Authenticated) {
      co_return Result<void>{};
    }
    // 421: the server is closing the channel, which says nothing about the password.
    if (*end == MechanismEnd::Refused && last_refusal && last_refusal->code == 421) {
      co_return std::unexpected(smtp_unavailable_error("smtp.auth.service_closing"));
    }
    // 535 means the credentials themselves were rejected, and another mechanism would only present
    // the same ones again as a further failed login. Other refusals, such as 504 for an
    // unsupported mechanism, go on to the next candidate. Testing for Refused matters because
    // last_refusal can still hold the reply to an earlier mechanism.
    if (*end == MechanismEnd::Refused && last_refusal && last_refusal->code == 535) {
      break;
    }
  }
  // A refusal outweighs mechanisms given up: PLAIN refused with 504 and then CRAM-MD5 given up is
  // reported as the 504 refusal.
  if (last_refusal) {
    SmtpFailure failure{SmtpFailureKind::AuthenticationRefused, std::move(last_refusal)};
    const MailError error = map_smtp_error(SmtpStage::Auth, failure);
    co_return std::unexpected(error);
  }
  // Reached only when every candidate was given up.
  SmtpFailure failure{SmtpFailureKind::NoUsableMechanism};
  const MailError error = map_smtp_error(SmtpStage::Auth, failure);
  co_return std::unexpected(error);
}

// The SMTP side of the secure-channel set-up; keeps the last EHLO reply.
class SmtpChannelHooks final : public policy::SecureChannelHooks {
 public:
  // Both arguments are kept by reference, so the connection and the config must outlive the hooks.
  SmtpChannelHooks(policy::Connection& connection, const SmtpClientConfig& config)
      : connection_(connection), config_(config) {}

  // The SMTP greeting lists no capabilities: EHLO always follows.
  asio::awaitable<Result<std::optional<bool>>> read_greeting() override {
    if (auto greeted = co_await read_smtp_greeting(connection_, config_.timeout); !greeted) {
      co_return std::unexpected(std::move(greeted.error()));
    }
    co_return std::optional<bool>{};
  }

  asio::awaitable<Result<bool>> query_capabilities() override {
    auto ehlo = co_await smtp_ehlo(connection_, config_.ehlo_name, config_.timeout);
    if (!ehlo) co_return std::unexpected(std::move(ehlo.error()));
    // The whole set is replaced, so capabilities announced before TLS do not mix with those of a
    // later EHLO.
    capabilities_ = std::move(*ehlo);
    co_return capabilities_.starttls;
  }

  asio::awaitable<Result<void>> send_starttls() override {
    auto reply = co_await exchange(connection_, "STARTTLS\r\n", config_.timeout);
    if (!reply) co_return std::unexpected(map_smtp_error(SmtpStage::Starttls, reply.error()));
    // A refusal is an error and not a reason to go on in clear text.
    if (!is_positive(reply->code)) {
      log::warn(kLogTarget, "smtp.starttls.refused_by_server", {{"code", std::to_string(reply->code)}});
      co_return std::unexpected(
          with_diagnostic(with_message(new_mail_error(MailErrorKind::TlsDowngradeRefused), kStartTlsRefused),
                          "smtp.starttls.advertised_but_refused"));
    }
    co_return Result<void>{};
  }

  MailError peer_not_loopback(const std::optional<asio::ip::address>& peer) override {
    // An unknown peer address is an error too, since it cannot be shown to be loopback, but it is
    // reported as unavailability and not as a refused downgrade.
    if (!peer) return smtp_unavailable_error("smtp.connect.peer_address_unavailable");
    return with_diagnostic(with_message(new_mail_error(MailErrorKind::TlsDowngradeRefused), kPeerNotLoopback),
                           "smtp.connect.cleartext_peer_not_loopback");
  }

  MailError tls_failed(const policy::NetError& error) override {
    return map_smtp_tls_error(detail::failure_from_net(error, false));
  }

  // Bytes that arrive ahead of the handshake came in clear text and must not be read as if TLS had
  // protected them. Only their number is logged, not their content.
  MailError data_before_handshake(std::size_t bytes) override {
    log::warn(kLogTarget, "smtp.starttls.data_before_handshake", {{"bytes", std::to_string(bytes)}});
    return with_diagnostic(with_message(new_mail_error(MailErrorKind::TlsDowngradeRefused), kNotEncrypted),
                           "smtp.starttls.data_before_handshake");
  }

  [[nodiscard]] const detail::EhloCapabilities& capabilities() const { return capabilities_; }

 private:
  policy::Connection& connection_;
  const SmtpClientConfig& config_;
  detail::EhloCapabilities capabilities_;
};

}  // namespace

Result<SmtpClientConfig> smtp_config_for_account(const ServerLogin& login, policy::TlsTrust trust) {
  // The endpoint is checked before the credentials are copied, so a rejected host, port or TLS
  // mode yields no config at all.
  auto endpoint = policy::validate_transport_endpoint(login.host, login.port, login.tls_mode);
  if (!endpoint) {
    return std::unexpected(endpoint.error());
  }
  SmtpClientConfig config;
  config.username = login.username;
  config.secret = login.secret;
  config.endpoint = std::move(*endpoint);
  config.trust = std::move(trust);
  return config;
}

asio::awaitable<Result<SmtpSession>> smtp_session_setup(SmtpClientConfig& config) {
  const auto& endpoint = config.endpoint;
  auto connected = co_await policy::Connection::connect(endpoint.host, endpoint.port, deadline_after(config.timeout));
  if (!connected) {
    co_return std::unexpected(smtp_unavailable_error(
        connected.error().failure == policy::NetFailure::Timeout ? "smtp.connect.timeout" : "smtp.connect.failed"));
  }
  policy::Connection connection = std::move(*connected);

  SmtpChannelHooks hooks(connection, config);
  auto channel = co_await policy::secure_channel(connection, endpoint, config.trust, config.timeout, hooks);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  detail::EhloCapabilities caps = hooks.capabilities();
  // After STARTTLS the EHLO over TLS has been read; otherwise it comes now.
  if (!channel->upgraded) {
    // Without an upgrade, caps may still be the empty set the hooks started with, and
    // authentication would then find no mechanism.
    auto ehlo = co_await smtp_ehlo(connection, config.ehlo_name, config.timeout);
    if (!ehlo) co_return std::unexpected(std::move(ehlo.error()));
    caps = std::move(*ehlo);
  }

  if (auto authenticated = co_await smtp_authenticate(connection, config, caps); !authenticated) {
    co_return std::unexpected(authenticated.error());
  }
  // The connection moves into the session here, while hooks still refers to the local one, so
  // hooks must not be used from this point on.
  co_return SmtpSession{std::move(connection),   caps.size,     config.timeout,
                        config.data_end_timeout, caps.smtputf8, caps.eight_bit_mime};
}

asio::awaitable<Result<void>> smtp_connect(SmtpClientConfig& config) {
  // An existing session is taken as it is, without probing the server. Callers must therefore
  // reset config.session after a broken exchange, as submit_message does, or the next call would
  // reuse a dead connection.
  if (config.session) {
    co_return Result<void>{};
  }
  auto session = co_await smtp_session_setup(config);
  if (!session) {
    co_return std::unexpected(session.error());
  }
  config.session.emplace(std::move(*session));
  co_return Result<void>{};
}

// A reply with any code counts as success here, so the caller has to judge the code. The line must
// bring its own CR LF, and on failure the session is left for the caller to drop.
asio::awaitable<Result<SmtpReply>> send_smtp_command(SmtpSession& session, std::string_view line, SmtpStage stage) {
  auto reply = co_await exchange(session.connection, line, session.timeout);
  if (!reply) {
    co_return std::unexpected(map_smtp_error(stage, reply.error()));
  }
  co_return std::move(*reply);
}

// A broken exchange and a reply outside 2xx both give false, and reset_or_discard then drops the
// session.
asio::awaitable<bool> smtp_reset(SmtpSession& session) {
  auto reply = co_await exchange(session.connection, "RSET\r\n", session.timeout);
  co_return reply&& is_positive(reply->code);
}

}  // namespace larkspine::mail::smtp
