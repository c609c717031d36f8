#pragma once

// SMTP submission: one session per message (or connection test), set up under
// the transport policy, then MAIL FROM, RCPT TO per recipient, DATA or RSET,
// and QUIT. Every failure is one MailError whose diagnostic names the stage.

#include <larkspine/crypto/secret_text.hpp>
#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/limits.hpp>
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/hostname.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::smtp {

using ::larkspine::crypto::SecretText;
using policy::ServerLogin;

inline constexpr std::string_view kLogTarget = "larkspine_mail_smtp::transport";

// ---- Replies and failures -------------------------------------------------

struct SmtpReply {
  std::uint16_t code = 0;
  std::optional<std::string> enhanced_code;  // "class.subject.detail" when the text starts with one
  std::string text;                          // the lines' texts joined by "\n"
  std::vector<std::string> lines;            // each line's text, without code and line end
};

enum class SmtpStage : std::uint8_t {
  Greeting = 0,
  Ehlo = 1,
  Starttls = 2,
  Auth = 3,
  Envelope = 4,
  Data = 5,
  Quit = 6,
  // The DATA command itself, before the server's go-ahead: no byte of the
  // message has been written, so nothing can have been delivered.
  DataCommand = 7,
};

enum class SmtpFailureKind : std::uint8_t {
  IoFailure,
  TimedOut,
  UnparseableReply,
  UnexpectedReply,
  AuthenticationRefused,
  UnanswerableChallenge,
  NoUsableMechanism,
  TlsHandshakeFailure,
  TlsServerNameUnusable,  // only from a TLS upgrade
};

struct SmtpFailure {
  SmtpFailureKind kind;
  std::optional<SmtpReply> reply{};                                           // UnexpectedReply, AuthenticationRefused
  policy::CertificateOutcome certificate = policy::CertificateOutcome::None;  // TlsHandshakeFailure
};

[[nodiscard]] MailError map_smtp_error(SmtpStage stage, const SmtpFailure& failure);
[[nodiscard]] MailError map_smtp_tls_error(const SmtpFailure& failure);
[[nodiscard]] Result<void> check_envelope_address(std::string_view address, bool allow_empty);
[[nodiscard]] MailError mail_from_rejected_error(std::uint16_t code);
[[nodiscard]] MailError smtp_unavailable_error(std::string_view diagnostic);
[[nodiscard]] MailError smtp_message_too_large_error(std::string_view diagnostic);
[[nodiscard]] MailError smtp_unexpected_reply_error(std::string_view stage_prefix);

// 552, or the enhanced code 5.2.3 or 5.3.4, whatever the code.
[[nodiscard]] bool is_size_refusal(const SmtpReply& reply);

// ---- Session ---------------------------------------------------------------

struct SmtpSession {
  policy::Connection connection;  // TLS, or plain TCP in loopback-only mode
  std::uint64_t advertised_size = 0;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
  // The wait for the reply to the end of the data (RFC 5321 4.5.3.2.6).
  std::chrono::steady_clock::duration data_end_timeout = std::chrono::minutes(10);
  bool smtputf8 = false;        // the last EHLO reply announced SMTPUTF8 (RFC 6531)
  bool eight_bit_mime = false;  // ... and 8BITMIME (RFC 6152)
};

struct SmtpClientConfig {
  std::optional<SmtpSession> session;
  std::string username;
  ::larkspine::crypto::SecretText secret;  // the account password; never logged
  policy::ValidatedEndpoint endpoint;
  std::string ehlo_name = "[127.0.0.1]";
  // Every exchange's timeout, but the reply to the end of the data's, which
  // a server may take up to 10 minutes to give (RFC 5321 4.5.3.2.6).
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration data_end_timeout = std::chrono::minutes(10);
  policy::TlsTrust trust = policy::TlsTrust::compiled_roots();
};

struct SubmitRecipientResult {
  std::string recipient;
  bool accepted = false;
  std::optional<std::uint16_t> code;
  std::optional<std::string> detail;
};

struct SubmitOutcome {
  bool data_accepted = false;
  std::vector<SubmitRecipientResult> recipients;
  // The server's refusal of the data (its reply to DATA or to the message's
  // end), when it answered with one; the recipients it had accepted then
  // received nothing.
  std::optional<std::uint16_t> data_code;
  std::optional<std::string> data_detail;
};

// The moments of a submission that decide whether the message may have
// been delivered, for a caller that records them: `before_data` runs once the
// server gave its go-ahead to DATA and before the first byte of the message
// is written (its failure ends the submission there, the connection dropped
// so that the server discards the unended message, and is answered as it
// is: nothing was delivered); `data_ending` once the whole message is
// written and before the end of the data is (its failure ends the submission
// the same way); `data_ended` once the server can have had the whole message
// and its end: the end written and either answered or acknowledged by the
// peer's side of the connection (a failure before that leaves the server an
// unended message, which it discards; a failure after it leaves a message
// the server may have taken); and `data_accepted` right after the server
// accepted the message data, before anything else is written.
struct SubmitHooks {
  std::function<Result<void>()> before_data;
  std::function<Result<void>()> data_ending;
  std::function<void()> data_ended;
  std::function<void(const SubmitOutcome&)> data_accepted;
};

// Validates the endpoint; nothing is sent. trust is the compiled-in roots
// except in tests.
[[nodiscard]] Result<SmtpClientConfig> smtp_config_for_account(
    const ServerLogin& login, policy::TlsTrust trust = policy::TlsTrust::compiled_roots());

// Opens the session unless one is open already; on failure none is kept.
[[nodiscard]] asio::awaitable<Result<void>> smtp_connect(SmtpClientConfig& config);
[[nodiscard]] asio::awaitable<Result<SmtpSession>> smtp_session_setup(SmtpClientConfig& config);

// Writes one command line (ending in CR LF) and reads one reply within the
// session's timeout; the reply is returned whatever its code. A failure means
// the connection is no longer usable.
[[nodiscard]] asio::awaitable<Result<SmtpReply>> send_smtp_command(SmtpSession& session, std::string_view line,
                                                                   SmtpStage stage);
// RSET; true only for a 2xx reply.
[[nodiscard]] asio::awaitable<bool> smtp_reset(SmtpSession& session);

// An address or a header holding non-ASCII bytes goes out only under
// SMTPUTF8 (MAIL FROM with SMTPUTF8, and BODY=8BITMIME for 8-bit content);
// without it announced the message is refused before MAIL FROM, naming the
// address. A 421 to a RCPT TO ends the session there: no DATA is sent.
[[nodiscard]] asio::awaitable<Result<SubmitOutcome>> submit_message(SmtpClientConfig& config, std::string sender,
                                                                    std::vector<std::string> recipients,
                                                                    std::span<const std::uint8_t> message,
                                                                    SubmitHooks hooks = {});

// Takes the session out, sends QUIT and closes; no session sends nothing.
[[nodiscard]] asio::awaitable<Result<void>> smtp_quit(SmtpClientConfig& config);

}  // namespace larkspine::mail::smtp
