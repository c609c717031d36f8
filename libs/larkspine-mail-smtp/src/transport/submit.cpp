#include <larkspine/mail/smtp/transport.hpp>

#include "transport/protocol.hpp"

#include <larkspine/mail/core/log.hpp>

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

// Writes the message with transparency and reads the final reply.
asio::awaitable<Result<SmtpReply>> send_message_data(SmtpSession& session, std::span<const std::uint8_t> message) {
  detail::DotStuffer stuffer;
  std::string chunk;
  chunk.reserve(kDataChunkBytes * 2 + 8);
  const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
  std::size_t offset = 0;
  while (true) {
    chunk.clear();
    const std::size_t take = std::min(kDataChunkBytes, bytes.size() - offset);
    stuffer.feed(bytes.substr(offset, take), chunk);
    offset += take;
    const bool last = offset == bytes.size();
    if (last) {
      stuffer.finish(chunk);
    }
    auto written = co_await session.connection.write_all(chunk, deadline_after(session.timeout));
    if (!written) {
      co_return std::unexpected(map_smtp_error(SmtpStage::Data, detail::failure_from_net(written.error(), false)));
    }
    if (last) {
      break;
    }
  }
  auto reply = co_await detail::read_reply(session.connection, deadline_after(session.timeout), detail::kMaxReplyBytes);
  if (!reply) {
    co_return std::unexpected(map_smtp_error(SmtpStage::Data, reply.error()));
  }
  co_return std::move(*reply);
}

}  // namespace

asio::awaitable<Result<SubmitOutcome>> submit_message(SmtpClientConfig& config, std::string sender,
                                                      std::vector<std::string> recipients,
                                                      std::span<const std::uint8_t> message) {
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

  auto mail_from = co_await send_smtp_command(session, "MAIL FROM:<" + sender + ">\r\n", SmtpStage::Envelope);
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

  auto data = co_await send_smtp_command(session, "DATA\r\n", SmtpStage::Data);
  if (!data) {
    config.session.reset();
    co_return std::unexpected(data.error());
  }
  SmtpReply refusal;
  if (data->code == 354) {
    auto final_reply = co_await send_message_data(session, message);
    if (!final_reply) {
      config.session.reset();
      co_return std::unexpected(final_reply.error());
    }
    if (is_positive(final_reply->code)) {
      outcome.data_accepted = true;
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
