#include "imap_ops/submit.hpp"

#include "model/failure.hpp"
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/mime/build.hpp>
#include <larkspine/mail/mime/parse.hpp>
#include <larkspine/mail/smtp/transport.hpp>

#include <array>
#include <span>
#include <unordered_set>

#include "imap_ops/drafts.hpp"
#include "imap_ops/folders.hpp"
#include "imap_ops/server_changes.hpp"
#include "imap_ops/server_checks.hpp"

namespace larkspine::mail::desktop::imap_ops {

namespace {

constexpr std::string_view kSentCopyFailed = "Mail was accepted, but the Sent copy could not be saved: ";
constexpr std::string_view kNoSentMailbox = "Mail was accepted, but no Sent mailbox was advertised.";
constexpr std::string_view kDraftCleanupFailed = "Sent successfully, but draft cleanup failed: ";

// The address as the envelope carries it: the domain after the last "@" in
// its ASCII form when it has one. Composed messages have it already; the
// account's own address and rows queued before did not.
std::string envelope_wire_address(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  auto domain = mime::outgoing_domain(text.substr(at + 1));
  if (!domain) return std::string(text);
  return std::string(text.substr(0, at + 1)) + *domain;
}

asio::awaitable<Result<smtp::SubmitOutcome>> submit(smtp::SmtpClientConfig& config, const PreparedMessage& message,
                                                    smtp::SubmitHooks hooks) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.raw.data());
  std::vector<std::string> recipients;
  recipients.reserve(message.envelope_recipients.size());
  for (const auto& recipient : message.envelope_recipients) recipients.push_back(envelope_wire_address(recipient));
  auto outcome =
      co_await smtp::submit_message(config, envelope_wire_address(message.envelope_sender), std::move(recipients),
                                    std::span<const std::uint8_t>(bytes, message.raw.size()), std::move(hooks));
  (void)co_await smtp::smtp_quit(config);
  // One result per recipient, in order: named as given, so that the outbox
  // matches them to its stored recipients.
  if (outcome && outcome->recipients.size() == message.envelope_recipients.size()) {
    for (std::size_t i = 0; i < outcome->recipients.size(); ++i) {
      outcome->recipients[i].recipient = message.envelope_recipients[i];
    }
  }
  co_return outcome;
}

enum class SentCopy : std::uint8_t { Saved, Failed, NoSentFolder };

struct FiledCopy {
  SentCopy state = SentCopy::Saved;
  std::optional<std::string> warning;  // none when saved
};

// The Sent copy; answers how it went, with the warning when it was not saved.
// `unless_filed`: nothing is appended when Sent already holds the message's
// Message-ID (an earlier attempt filed it and was cut off before recording so).
asio::awaitable<FiledCopy> file_sent_copy(policy::ServerLogin login, policy::TlsTrust trust, const std::string& raw,
                                          bool unless_filed = false) {
  std::optional<std::string> message_id;
  if (unless_filed) {
    if (auto header = mime::parse_message_header(raw); header && header->message_id) {
      message_id = "<" + *header->message_id + ">";
    }
  }
  // Whether the copy was filed: false when no Sent folder was advertised.
  auto filed =
      co_await with_session<bool>(login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<bool>> {
        auto listing = co_await imap::list(session);
        if (!listing) co_return std::unexpected(std::move(listing.error()));
        // Only a folder the server marks \Sent: a copy is never filed by name alone.
        const imap::ImapListEntry* sent = special_folder(*listing, SpecialUse::Sent);
        if (sent == nullptr) co_return false;
        if (message_id) {
          auto selected = co_await imap::select_mailbox(session, sent->name);
          if (!selected) co_return std::unexpected(std::move(selected.error()));
          auto found = co_await imap::search_message_id(session, *message_id);
          if (!found) co_return std::unexpected(std::move(found.error()));
          if (!found->empty()) co_return true;
        }
        Flags seen;
        seen.seen = true;
        auto appended = co_await imap::append_message(session, sent->name, seen, raw);
        if (!appended) co_return std::unexpected(std::move(appended.error()));
        co_return true;
      });
  if (!filed) co_return FiledCopy{SentCopy::Failed, std::string(kSentCopyFailed) + format_mail_error(filed.error())};
  if (!*filed) co_return FiledCopy{SentCopy::NoSentFolder, std::string(kNoSentMailbox)};
  co_return FiledCopy{};
}

// Whether `diagnostic` is `stage` or begins with it and a dot.
bool names_stage(std::string_view diagnostic, std::string_view stage) {
  if (!diagnostic.starts_with(stage)) return false;
  return diagnostic.size() == stage.size() || diagnostic[stage.size()] == '.';
}

// A failure of the data stage, told as what it means for the message: cut
// off before the end of the data, the server discards what it got; after
// it, the server has most likely taken the message.
MailError at_data_stage(MailError error, bool data_ended, std::optional<SentCopy> copy) {
  if (!may_have_been_delivered(error)) return error;
  if (!data_ended) return with_message(std::move(error), kCutOffDuringData);
  error = with_message(std::move(error),
                       copy == SentCopy::Saved ? kProbablyDeliveredCopySaved : kProbablyDeliveredCopyNotSaved);
  error.recommended_action = std::string(kProbablyDeliveredAction);
  return error;
}

// After accepted data: the replaced draft removed, then the Sent copy filed.
asio::awaitable<void> file_after_acceptance(const policy::ServerLogin& imap_login, const PreparedMessage& message,
                                            const ServerTrust& trust, SendOutcome& outcome, bool unless_filed) {
  if (message.draft_mailbox && message.draft_uid_validity && message.draft_uid && *message.draft_uid_validity != 0) {
    // Removed for good, never to the Trash; one gone already (an earlier,
    // cut-off attempt or another client removed it) is nothing to warn about.
    // g++ 12 cannot take a braced temporary inside a coroutine's co_await.
    DraftIdentity draft{*message.draft_mailbox, *message.draft_uid_validity, *message.draft_uid};
    auto removed = co_await remove_draft(imap_login, trust.imap, std::move(draft));
    if (!removed) outcome.warnings.push_back(std::string(kDraftCleanupFailed) + format_mail_error(removed.error()));
  }

  auto filed = co_await file_sent_copy(imap_login, trust.imap, message.raw, unless_filed);
  if (filed.warning) outcome.warnings.push_back(std::move(*filed.warning));
  outcome.sent_copy_saved = filed.state == SentCopy::Saved;
  outcome.sent_copy_owed = filed.state == SentCopy::Failed;
}

}  // namespace

std::string envelope_address(const MailboxAddress& address) { return address.local_part + "@" + address.domain; }

std::vector<std::string> envelope_of_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& text : texts) {
    if (seen.insert(mailbox_address_key(text)).second) out.push_back(text);
  }
  return out;
}

bool may_have_been_delivered(const MailError& error) {
  if (error.code != MailErrorKind::SmtpUnavailable || !error.diagnostic) return false;
  return names_stage(*error.diagnostic, "smtp.data");
}

bool definitely_not_delivered(const MailError& error) {
  if (error.retryable == RetryClass::AfterUserAction || error.retryable == RetryClass::Never) return false;
  if (!error.diagnostic) return false;
  const std::string_view diagnostic = *error.diagnostic;
  if (names_stage(diagnostic, "smtp.data") || names_stage(diagnostic, "smtp.submit")) return false;
  if (!fails_only_for_now(error)) return false;
  // "smtp.data_command": the DATA command went unanswered, so none of the
  // message was written.
  static constexpr std::array<std::string_view, 9> kBeforeData = {
      "smtp.connect",  "smtp.greeting",  "smtp.ehlo",    "smtp.starttls",    "smtp.auth",
      "smtp.envelope", "smtp.mail_from", "smtp.rcpt_to", "smtp.data_command"};
  for (std::string_view stage : kBeforeData) {
    if (names_stage(diagnostic, stage)) return true;
  }
  return false;
}

asio::awaitable<Result<SendOutcome>> send_and_file_message(policy::ServerLogin imap_login,
                                                           const PreparedMessage& message,
                                                           policy::ServerLogin smtp_login, ServerTrust trust) {
  auto config = smtp::smtp_config_for_account(smtp_login, trust.smtp);
  if (!config) co_return std::unexpected(std::move(config.error()));
  bool data_ended = false;
  smtp::SubmitHooks hooks = message.hooks;
  hooks.data_ended = [&data_ended, &message] {
    data_ended = true;
    if (message.hooks.data_ended) message.hooks.data_ended();
  };
  auto submitted = co_await in_smtp_turn<Result<smtp::SubmitOutcome>>(
      smtp_login, [&]() -> asio::awaitable<Result<smtp::SubmitOutcome>> {
        co_return co_await submit(*config, message, std::move(hooks));
      });
  if (!submitted) {
    std::optional<SentCopy> copy;
    // The server had the whole message and no answer came: it has most
    // likely taken it, so it is finished as a delivered message is (the
    // draft removed, Sent given its copy unless it holds one already); an
    // earlier delivery did both already.
    if (data_ended && may_have_been_delivered(submitted.error()) && !message.earlier_attempt_delivered) {
      SendOutcome finished;
      co_await file_after_acceptance(imap_login, message, trust, finished, true);
      copy = finished.sent_copy_saved ? SentCopy::Saved : SentCopy::Failed;
    }
    co_return std::unexpected(at_data_stage(std::move(submitted.error()), data_ended, copy));
  }

  SendOutcome outcome;
  outcome.data_accepted = submitted->data_accepted;
  outcome.security = message.security;
  outcome.warnings = message.notes;
  for (auto& recipient : submitted->recipients) {
    RecipientResult result{std::move(recipient.recipient), recipient.accepted, recipient.code,
                           std::move(recipient.detail)};
    if (result.accepted && !outcome.data_accepted) {
      // Taken at RCPT, but the data was refused: nothing reached this recipient.
      result.accepted = false;
      result.code = submitted->data_code;
      result.detail = submitted->data_detail;
    }
    outcome.recipients.push_back(std::move(result));
  }
  if (!outcome.data_accepted) co_return outcome;
  if (message.earlier_attempt_delivered) co_return outcome;
  co_await file_after_acceptance(imap_login, message, trust, outcome, false);
  co_return outcome;
}

asio::awaitable<SendOutcome> finish_delivered_message(policy::ServerLogin imap_login, const PreparedMessage& message,
                                                      ServerTrust trust) {
  SendOutcome outcome;
  outcome.data_accepted = true;
  outcome.security = message.security;
  outcome.warnings = message.notes;
  if (message.earlier_attempt_delivered) co_return outcome;
  co_await file_after_acceptance(imap_login, message, trust, outcome, true);
  co_return outcome;
}

}  // namespace larkspine::mail::desktop::imap_ops
