#include <larkspine/mail/smtp/transport.hpp>

#include "transport/protocol.hpp"

#include <larkspine/mail/core/log.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace larkspine::mail::smtp {
namespace {

using policy::deadline_after;

// Each write of the data carries at most this much; every write and the final
// reply get their own timeout, so a slow but moving upload is not cut off.
constexpr std::size_t kDataChunkBytes = 256 * 1024;

bool is_positive(std::uint16_t code) { return code >= 200 && code <= 299; }

MailError policy_error(std::string_view message, std::string_view diagnostic) {
  return with_diagnostic(with_message(new_mail_error(MailErrorKind::PolicyViolation), message), diagnostic);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool has_eight_bit(std::span<const std::uint8_t> bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; });
}

// Whether the header section (up to the first empty line) holds a non-ASCII
// byte: a UTF-8 header (RFC 6532) needs SMTPUTF8 as much as the envelope does.
bool header_has_eight_bit(std::span<const std::uint8_t> message) {
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const std::uint8_t b = message[i];
    if (b >= 0x80) return true;
    if (b == '\n') {
      if (line_start) return false;
      line_start = true;
    } else if (b != '\r') {
      line_start = false;
    }
  }
  return false;
}

// No SMTPUTF8 announced: the address (or, without one, the header) cannot be
// given to this server in any form it accepts.
MailError needs_smtputf8_error(std::optional<std::string_view> address) {
  const std::string message =
      address ? "The outgoing mail server does not accept the address " + std::string(*address) +
                    ", which holds non-ASCII characters. Nothing was sent."
              : std::string(
                    "The outgoing mail server does not accept the non-ASCII addresses this message holds. "
                    "Nothing was sent.");
  return policy_error(truncate_with_ellipsis(message, kMessageLimit), "smtp.envelope.smtputf8_not_offered");
}

// Resets after a refusal; the session survives only a 2xx answer to RSET.
asio::awaitable<void> reset_or_discard(SmtpClientConfig& config) {
  if (!config.session) {
    co_return;
  }
  const bool reset = co_await smtp_reset(*config.session);
  if (!reset) {
    config.session.reset();
  }
}

// One write of the data under the ordinary timeout.
asio::awaitable<Result<void>> write_data(SmtpSession& session, std::string_view piece) {
  auto written = co_await session.connection.write_all(piece, deadline_after(session.timeout));
  if (!written) {
    co_return std::unexpected(map_smtp_error(SmtpStage::Data, detail::failure_from_net(written.error(), false)));
  }
  co_return Result<void>{};
}

// Writes the message with transparency, asks `ending` before the end of the
// data is written, tells `ended` once the server can have had it all, and
// reads the final reply under its own, longer wait.
asio::awaitable<Result<SmtpReply>> send_message_data(SmtpSession& session, std::span<const std::uint8_t> message,
                                                     const SubmitHooks& hooks) {
  detail::DotStuffer stuffer;
  std::string chunk;
  chunk.reserve(kDataChunkBytes * 2 + 8);
  const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
  for (std::size_t offset = 0; offset < bytes.size();) {
    chunk.clear();
    const std::size_t take = std::min(kDataChunkBytes, bytes.size() - offset);
    stuffer.feed(bytes.substr(offset, take), chunk);
    offset += take;
    if (auto written = co_await write_data(session, chunk); !written) {
      co_return std::unexpected(std::move(written.error()));
    }
  }
  // The end of the data is written on its own, so that what is recorded
  // before it is followed by it at once: the record waits until the server
  // has acknowledged the rest, so that only the end can be in flight when a
  // kill follows the record.
  if (hooks.data_ending) {
    auto room = co_await session.connection.wait_acknowledged(deadline_after(session.timeout));
    if (!room) co_return std::unexpected(map_smtp_error(SmtpStage::Data, detail::failure_from_net(room.error(), false)));
    if (auto ready = hooks.data_ending(); !ready) co_return std::unexpected(std::move(ready.error()));
  }
  chunk.clear();
  stuffer.finish(chunk);
  if (auto written = co_await write_data(session, chunk); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  auto reply =
      co_await detail::read_reply(session.connection, deadline_after(session.data_end_timeout), detail::kMaxReplyBytes);
  // Written is not yet received: up to some megabytes can still wait in the
  // sockets' buffers when the connection breaks, and then the server never
  // had the end. The peer's acknowledgement of every byte (kept by the
  // kernel after a reset too), or any reply, tells that it could have it.
  const std::optional<std::size_t> unacknowledged = session.connection.unacknowledged_bytes();
  const bool peer_had_all = reply.has_value() || !unacknowledged || *unacknowledged == 0;
  if (!peer_had_all) {
    log::warn(kLogTarget, "smtp.data.end_not_received", {{"unacknowledged", std::to_string(*unacknowledged)}});
  }
  if (peer_had_all && hooks.data_ended) hooks.data_ended();
  if (!reply) co_return std::unexpected(map_smtp_error(SmtpStage::Data, reply.error()));
  co_return std::move(*reply);
}

}  // namespace

asio::awaitable<Result<SubmitOutcome>> submit_message(SmtpClientConfig& config, std::string sender,
                                                      std::vector<std::string> recipients,
                                                      std::span<const std::uint8_t> message, SubmitHooks hooks) {
  if (auto checked = check_envelope_address(sender, true); !checked) {
    co_return std::unexpected(checked.error());
  }
  if (recipients.empty()) {
    co_return std::unexpected(
        policy_error("A message cannot be submitted without a recipient address.", "smtp.envelope.no_recipients"));
  }
  for (const auto& recipient : recipients) {
    if (auto checked = check_envelope_address(recipient, false); !checked) {
      co_return std::unexpected(checked.error());
    }
  }
  if (message.empty()) {
    co_return std::unexpected(policy_violation_error("smtp.submit.empty_message"));
  }
  if (message.size() > kMaxMessageBytes) {
    co_return std::unexpected(mime_limit_exceeded_error("smtp.submit.exceeds_local_message_limit"));
  }

  if (auto connected = co_await smtp_connect(config); !connected) {
    co_return std::unexpected(connected.error());
  }
  SmtpSession& session = *config.session;
  if (session.advertised_size != 0 && message.size() > session.advertised_size) {
    co_return std::unexpected(smtp_message_too_large_error("smtp.size.exceeds_advertised_limit"));
  }

  // RFC 6531: addresses or header fields in UTF-8 only under SMTPUTF8, which
  // also declares the 8-bit content (RFC 6152) when the server takes it.
  std::optional<std::string_view> non_ascii_address;
  if (!is_ascii(sender)) non_ascii_address = sender;
  for (const auto& recipient : recipients) {
    if (!non_ascii_address && !is_ascii(recipient)) non_ascii_address = recipient;
  }
  const bool needs_smtputf8 = non_ascii_address || header_has_eight_bit(message);
  if (needs_smtputf8 && !session.smtputf8) {
    co_return std::unexpected(needs_smtputf8_error(non_ascii_address));
  }
  std::string mail_from_line = "MAIL FROM:<" + sender + ">";
  if (needs_smtputf8) {
    if (session.eight_bit_mime && has_eight_bit(message)) mail_from_line += " BODY=8BITMIME";
    mail_from_line += " SMTPUTF8";
  }
  mail_from_line += "\r\n";
  auto mail_from = co_await send_smtp_command(session, mail_from_line, SmtpStage::Envelope);
  if (!mail_from) {
    config.session.reset();
    co_return std::unexpected(mail_from.error());
  }
  if (!is_positive(mail_from->code)) {
    log::warn(kLogTarget, "smtp.mail_from.rejected", {{"code", std::to_string(mail_from->code)}});
    co_await reset_or_discard(config);
    co_return std::unexpected(mail_from_rejected_error(mail_from->code));
  }

  SubmitOutcome outcome;
  std::size_t accepted = 0;
  for (const auto& recipient : recipients) {
    auto reply = co_await send_smtp_command(session, "RCPT TO:<" + recipient + ">\r\n", SmtpStage::Envelope);
    if (!reply) {
      config.session.reset();
      co_return std::unexpected(reply.error());
    }
    if (reply->code == 421) {
      // The server is closing the channel (RFC 5321 3.8): the session ends
      // at this recipient, before DATA, so nothing reached anyone.
      log::warn(kLogTarget, "smtp.rcpt_to.service_closing", {{"code", "421"}});
      config.session.reset();
      co_return std::unexpected(smtp_unavailable_error("smtp.rcpt_to.service_closing"));
    }
    SubmitRecipientResult result;
    result.recipient = recipient;
    result.accepted = is_positive(reply->code);
    result.code = reply->code;
    result.detail = policy::sanitize_display_text(reply->text);
    accepted += result.accepted ? 1 : 0;
    outcome.recipients.push_back(std::move(result));
  }
  log::debug(kLogTarget, "smtp.rcpt_phase_complete",
             {{"recipients", std::to_string(outcome.recipients.size())}, {"accepted", std::to_string(accepted)}});

  if (accepted == 0) {
    co_await reset_or_discard(config);
    co_return outcome;
  }

  // A failure here is named apart from the data's: none of it was written.
  auto data = co_await send_smtp_command(session, "DATA\r\n", SmtpStage::DataCommand);
  if (!data) {
    config.session.reset();
    co_return std::unexpected(data.error());
  }
  SmtpReply refusal;
  if (data->code == 354) {
    if (hooks.before_data) {
      if (auto ready = hooks.before_data(); !ready) {
        // In the data phase a RSET would be taken as message text: the
        // connection is dropped, and the server discards the unended message.
        config.session.reset();
        co_return std::unexpected(std::move(ready.error()));
      }
    }
    auto final_reply = co_await send_message_data(session, message, hooks);
    if (!final_reply) {
      config.session.reset();
      co_return std::unexpected(final_reply.error());
    }
    if (is_positive(final_reply->code)) {
      outcome.data_accepted = true;
      if (hooks.data_accepted) hooks.data_accepted(outcome);
      co_return outcome;
    }
    refusal = std::move(*final_reply);
  } else {
    refusal = std::move(*data);
  }

  log::warn(kLogTarget, "smtp.data.rejected", {{"code", std::to_string(refusal.code)}});
  co_await reset_or_discard(config);
  if (is_size_refusal(refusal)) {
    co_return std::unexpected(smtp_message_too_large_error("smtp.data.rejected_for_size"));
  }
  outcome.data_code = refusal.code;
  outcome.data_detail = policy::sanitize_display_text(refusal.text);
  co_return outcome;
}

asio::awaitable<Result<void>> smtp_quit(SmtpClientConfig& config) {
  std::optional<SmtpSession> session = std::move(config.session);
  config.session.reset();
  if (!session) {
    co_return Result<void>{};
  }
  auto reply = co_await send_smtp_command(*session, "QUIT\r\n", SmtpStage::Quit);
  session->connection.close();
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  if (!is_positive(reply->code)) {
    SmtpFailure failure{SmtpFailureKind::UnexpectedReply, std::move(*reply)};
    const MailError error = map_smtp_error(SmtpStage::Quit, failure);
    co_return std::unexpected(error);
  }
  co_return Result<void>{};
}

}  // namespace larkspine::mail::smtp
