// The outbox's enqueue: the row a direct send holds while it runs, and what it
// leaves there for a later attempt.

#include "outbox/enqueue.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/store/outbox.hpp>

#include <algorithm>

#include "cache/remember.hpp"
#include "outbox/drain.hpp"

namespace larkspine::mail::desktop::outbox_store {

namespace {

// The namespace of the outbox message ids; never changed once rows exist.
constexpr std::string_view kOutboxMessageNamespace = "3c7d5e02-8b4f-4f3a-a1d6-2e9b8c41f07a";

bool refused_for_now(const RecipientResult& result) {
  return !result.accepted && result.code && *result.code >= 400 && *result.code <= 499;
}

}  // namespace

Uuid outbox_message_id(std::string_view raw) {
  static const Uuid name_space = *parse_uuid(kOutboxMessageNamespace);
  return uuid_v5(name_space, raw);
}

namespace {

store::OutboxEntry entry_for(const Uuid& account_id, const imap_ops::PreparedMessage& message, std::int64_t now) {
  store::OutboxEntry entry;
  entry.id = new_uuid_v4();
  entry.account_id = account_id;
  entry.message_id = outbox_message_id(message.raw);
  for (const auto& recipient : imap_ops::envelope_of_texts(message.envelope_recipients)) {
    entry.recipients.push_back(
        store::RecipientOutcome{recipient, store::RecipientState::Pending, std::nullopt, std::nullopt});
  }
  entry.draft_mailbox = message.draft_mailbox;
  entry.draft_uid_validity = message.draft_uid_validity;
  entry.draft_uid = message.draft_uid;
  entry.created_at = std::max<std::int64_t>(0, now);
  entry.updated_at = entry.created_at;
  return entry;
}

}  // namespace

Result<Uuid> queue_unsent_message(const store::OutboxStore& outbox, const Uuid& account_id,
                                  const imap_ops::PreparedMessage& message, std::int64_t now) {
  store::OutboxEntry entry = entry_for(account_id, message, now);
  entry.status = store::OutboxStatus::Queued;
  // The store refuses a raw message that is not UTF-8 instead of changing it.
  return store::enqueue_outbox_message(outbox, entry, message.raw);
}

Result<Uuid> hold_message_for_sending(const store::OutboxStore& outbox, const Uuid& account_id,
                                      const imap_ops::PreparedMessage& message, std::int64_t now) {
  store::OutboxEntry entry = entry_for(account_id, message, now);
  entry.status = store::OutboxStatus::Sending;
  entry.submission = store::SubmissionStep::BeforeData;
  auto held = store::enqueue_outbox_message(outbox, entry, message.raw);
  if (!held) return std::unexpected(std::move(held.error()));
  // The very same message has a row already: it is that row's to send.
  if (*held != entry.id) {
    return std::unexpected(with_diagnostic(
        with_message(new_mail_error(MailErrorKind::PolicyViolation), kAlreadyInOutbox), "compose.already_in_outbox"));
  }
  return entry.id;
}

void settle_sent_message(const store::OutboxStore& outbox, const Uuid& row, SendOutcome& outcome, std::int64_t now) {
  std::vector<store::RecipientOutcome> outcomes;
  for (const auto& result : outcome.recipients) {
    // Only an explicit temporary refusal is tried again; anything else the
    // server answered is settled.
    store::RecipientState state = store::RecipientState::PermanentFailure;
    if (result.accepted) {
      state = store::RecipientState::Accepted;
    } else if (refused_for_now(result)) {
      state = store::RecipientState::TemporaryFailure;
    }
    outcomes.push_back(store::RecipientOutcome{result.recipient, state, result.code, result.detail});
  }
  // Nothing left to do for it (delivered and filed, or refused for good, with
  // no recipient to try again): the row only made the send durable and goes,
  // so mail.db keeps no copy of a sent message.
  const bool copy_owed = outcome.data_accepted && outcome.sent_copy_owed;
  const bool retry_owed = std::any_of(outcome.recipients.begin(), outcome.recipients.end(), refused_for_now);
  if (!copy_owed && !retry_owed) {
    auto withdrawn = store::withdraw_outbox_entry(outbox, row, 0);
    if (withdrawn && !*withdrawn) {
      log::error(kCommandsLogTarget, "compose.record_outcome_failed", {{"store_error", "claim lost"}});
    }
    if (withdrawn) return;
    // Not removed: the row records the outcome instead, so that no drain
    // takes it for a send still to finish.
    log::error(kCommandsLogTarget, "compose.withdraw_failed", {{"store_error", format_mail_error(withdrawn.error())}});
  }
  const std::int64_t retry_at = now + outbox_store::retry_delay_seconds(0);
  auto recorded = outcome.data_accepted && outcome.sent_copy_owed
                      ? store::record_outbox_sent_copy_owed(outbox, row, 0, outcomes, retry_at, now)
                      : store::record_outbox_attempt_outcome(outbox, row, 0, outcomes, retry_at, now);
  if (!recorded || !*recorded) {
    // The row stays as its last step left it, for the recovery to judge.
    log::error(kCommandsLogTarget, "compose.record_outcome_failed",
               {{"store_error", recorded ? std::string("claim lost") : format_mail_error(recorded.error())}});
    return;
  }
  if (!retry_owed) return;
  for (auto& result : outcome.recipients) result.retry_queued = refused_for_now(result);
  outcome.warnings.emplace_back(kQueuedForSomeRecipients);
}

}  // namespace larkspine::mail::desktop::outbox_store
