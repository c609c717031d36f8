#include "outbox/drain.hpp"

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include "model/failure.hpp"
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/store/outbox.hpp>

#include <algorithm>
#include <cassert>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "imap_ops/submit.hpp"

namespace larkspine::mail::desktop::outbox_store {

namespace {

bool is_open(const store::RecipientOutcome& outcome) {
  return outcome.state == store::RecipientState::Pending || outcome.state == store::RecipientState::TemporaryFailure;
}

store::RecipientOutcome outcome_of(const RecipientResult& result) {
  store::RecipientState state = store::RecipientState::TemporaryFailure;
  if (result.accepted) {
    state = store::RecipientState::Accepted;
  } else if (result.code && *result.code >= 500) {
    state = store::RecipientState::PermanentFailure;
  }
  return store::RecipientOutcome{result.recipient, state, result.code, result.detail};
}

// Rows of one mailbox take the outcome of the first settled one: a row queued
// with an address twice, of which an earlier attempt settled only one, must not
// offer it again.
std::vector<store::RecipientOutcome> unify_mailboxes(std::vector<store::RecipientOutcome> recipients) {
  std::unordered_map<std::string, store::RecipientOutcome> settled;
  for (const auto& recipient : recipients) {
    if (!is_open(recipient)) settled.try_emplace(mailbox_address_key(recipient.recipient), recipient);
  }
  for (auto& recipient : recipients) {
    if (!is_open(recipient)) continue;
    const auto found = settled.find(mailbox_address_key(recipient.recipient));
    if (found == settled.end()) continue;
    recipient.state = found->second.state;
    recipient.smtp_code = found->second.smtp_code;
    recipient.detail = found->second.detail;
  }
  return recipients;
}

// The open recipients, each mailbox once: a row may list an address twice
// (queued before the envelope was de-duplicated), the server is offered it once.
std::vector<std::string> open_recipients(const std::vector<store::RecipientOutcome>& recipients) {
  std::vector<std::string> open;
  std::unordered_set<std::string> listed;
  for (const auto& recipient : recipients) {
    if (is_open(recipient) && listed.insert(mailbox_address_key(recipient.recipient)).second) {
      open.push_back(recipient.recipient);
    }
  }
  return open;
}

// Whether an offered recipient is still open after this attempt's outcomes.
bool any_left_open(const std::vector<std::string>& offered, const std::vector<store::RecipientOutcome>& outcomes) {
  std::unordered_map<std::string, const store::RecipientOutcome*> by_mailbox;
  for (const auto& outcome : outcomes) by_mailbox.try_emplace(mailbox_address_key(outcome.recipient), &outcome);
  return std::any_of(offered.begin(), offered.end(), [&](const std::string& recipient) {
    const auto found = by_mailbox.find(mailbox_address_key(recipient));
    return found == by_mailbox.end() || is_open(*found->second);
  });
}

// What a recorded outcome means for the person: nothing to tell while a
// recipient is open, when everyone got the message, or when the refusals for
// good were known before this attempt (a direct send reported them).
std::optional<NotSentReason> settled_reason(store::OutboxStatus status,
                                            const std::vector<store::RecipientOutcome>& before,
                                            const std::vector<store::RecipientOutcome>& outcomes) {
  if (status == store::OutboxStatus::Failed) return NotSentReason::Refused;
  if (status != store::OutboxStatus::PartiallyAccepted) return std::nullopt;
  // The stored list after the merge: the earlier outcomes, then this attempt's.
  std::unordered_map<std::string, store::RecipientState> latest;
  for (const auto& outcome : outcomes) latest[mailbox_address_key(outcome.recipient)] = outcome.state;
  std::vector<store::RecipientOutcome> merged = before;
  for (auto& stored : merged) {
    const auto found = latest.find(mailbox_address_key(stored.recipient));
    if (found != latest.end()) stored.state = found->second;
  }
  if (std::any_of(merged.begin(), merged.end(), is_open)) return std::nullopt;
  const bool refused_now = std::any_of(outcomes.begin(), outcomes.end(), [](const store::RecipientOutcome& o) {
    return o.state == store::RecipientState::PermanentFailure;
  });
  if (!refused_now) return std::nullopt;
  return NotSentReason::RefusedForSome;
}

// Posts the notice, with the settings read now; without a notifier nothing is posted.
void tell_not_sent(Notifier* notifier, const state::AppState& state, NotSentReason reason, std::uint32_t count,
                   std::string_view account_address) {
  if (notifier == nullptr || count == 0) return;
  auto text = message_not_sent_notification(reason, count, state::settings_snapshot(state), account_address);
  notifier->notify(std::move(text.title), std::move(text.body));
}

// One notice per account for the sends given up by the recovery.
void tell_stalled(Notifier* notifier, const state::AppState& state,
                  const std::vector<store::StalledOutboxSend>& recovered) {
  if (notifier == nullptr) return;
  std::map<std::string, std::uint32_t> per_account;
  for (const auto& send : recovered) ++per_account[send.account_id.to_string()];
  for (const auto& [account_id, count] : per_account) {
    const auto loaded = load_account(state, account_id);
    tell_not_sent(notifier, state, NotSentReason::MayHaveBeenDelivered, count,
                  loaded ? std::string_view(loaded->email_address) : std::string_view());
  }
}

// The last error of a send given up after hanging in Sending: the reason its
// notice gives.
MailError stalled_send_error() {
  MailError error = with_diagnostic(with_message(new_mail_error(MailErrorKind::SmtpUnavailable), kStalledSendMessage),
                                    "outbox.send_interrupted_may_have_been_delivered");
  error.recommended_action = std::string(imap_ops::kProbablyDeliveredAction);
  return error;
}

// The claim was given up by another drain's recovery while this one waited
// on the server: the row is no longer this drain's to send.
MailError claim_lost_error() {
  return with_diagnostic(new_mail_error(MailErrorKind::StorageFailure), "store.outbox.claim_lost");
}

NotSentReason reason_of_terminal_failure(const MailError& error) {
  return imap_ops::may_have_been_delivered(error) ? NotSentReason::MayHaveBeenDelivered : NotSentReason::Refused;
}

}  // namespace

background_sync::NotificationText message_not_sent_notification(NotSentReason reason, std::uint32_t count,
                                                                const DesktopSettings& settings,
                                                                std::string_view account_address) {
  background_sync::NotificationText text;
  text.title = "Message not sent";
  std::string what = count == 1 ? std::string("A queued message") : std::to_string(count) + " queued messages";
  if (settings.show_account_in_notifications && !account_address.empty()) {
    what += " from ";
    what += account_address;
  }
  switch (reason) {
    case NotSentReason::Refused:
      text.body = what + " could not be sent and will not be tried again.";
      break;
    case NotSentReason::RefusedForSome:
      text.body = what + " could not be delivered to some recipients and will not be tried again for them.";
      break;
    case NotSentReason::MayHaveBeenDelivered:
      text.body = what + " may or may not have been delivered. Ask a recipient before sending it again.";
      break;
  }
  return text;
}

HeldSend::HeldSend(state::AppState& state, const Uuid& id, std::uint32_t attempts, std::int64_t claimed_at)
    : state_(state), id_(id) {
  state_.running_sends->hold(id_, attempts, claimed_at);
}

HeldSend::~HeldSend() { state_.running_sends->release(id_); }

void refresh_running_sends(state::AppState& state, std::int64_t now) {
  for (const auto& held : state.running_sends->held()) {
    if (now >= held.claimed_at && now - held.claimed_at < background_policy::kRunningClaimRefreshSeconds) continue;
    auto refreshed = store::refresh_outbox_claim(state.outbox, held.row, held.attempts, now);
    if (!refreshed) {
      log::warn(kOutboxLogTarget, "outbox.refresh_claim_failed", {{"error", format_mail_error(refreshed.error())}});
    } else if (*refreshed) {
      state.running_sends->claimed_again(held.row, now);
    }
  }
}

void record_submission_steps(state::AppState& state, const Uuid& id, std::uint32_t attempts,
                             std::vector<std::string> offered, const Clock& clock, SubmissionSteps& seen,
                             imap_ops::PreparedMessage& message) {
  // Each step under the claim; a failure to record it keeps what it announces
  // from being written.
  const auto record = [&state, id, attempts, &clock, &seen](store::SubmissionStep step) -> Result<void> {
    auto recorded = store::record_outbox_submission_step(state.outbox, id, attempts, step, {}, clock.unix_seconds());
    if (!recorded) {
      seen.step_unrecorded = true;
      return std::unexpected(std::move(recorded.error()));
    }
    if (!*recorded) {
      seen.claim_lost = true;
      return std::unexpected(claim_lost_error());
    }
    return {};
  };
  message.hooks.before_data = [record] { return record(store::SubmissionStep::DataOpen); };
  message.hooks.data_ending = [record] { return record(store::SubmissionStep::DataEnded); };
  message.hooks.data_ended = [&seen] { seen.data_ended = true; };
  message.hooks.data_accepted = [&state, id, attempts, &clock,
                                 offered = std::move(offered)](const smtp::SubmitOutcome& submitted) {
    // The answers are in envelope order, one per offered recipient.
    std::vector<store::RecipientOutcome> outcomes;
    for (std::size_t i = 0; i < submitted.recipients.size() && i < offered.size(); ++i) {
      const auto& answer = submitted.recipients[i];
      outcomes.push_back(outcome_of(RecipientResult{offered[i], answer.accepted, answer.code, answer.detail}));
    }
    auto recorded = store::record_outbox_submission_step(
        state.outbox, id, attempts, store::SubmissionStep::DataAccepted, outcomes, clock.unix_seconds());
    if (!recorded) {
      log::warn(kOutboxLogTarget, "outbox.record_step_failed", {{"error", format_mail_error(recorded.error())}});
    }
  };
}

bool delivered_nothing(const MailError& error, const SubmissionSteps& seen) {
  if (seen.step_unrecorded || imap_ops::definitely_not_delivered(error)) return true;
  return imap_ops::may_have_been_delivered(error) && !seen.data_ended;
}

std::int64_t retry_delay_seconds(std::uint32_t attempts) {
  using namespace background_policy;
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts, kRetryDoublings);
  return std::min<std::int64_t>(kRetryBaseSeconds << exponent, kRetryCapSeconds);
}

namespace {

// Not bound to the account: any drain gives up every hanging send.
void give_up_stalled_sends(state::AppState& state, std::int64_t started, Notifier* notifier) {
  auto recovered =
      store::recover_stalled_outbox_sends(state.outbox, started - kStaleSendSeconds, started, stalled_send_error());
  if (!recovered) {
    log::warn(kOutboxLogTarget, "outbox.recover_stalled_failed", {{"error", format_mail_error(recovered.error())}});
  } else if (!recovered->empty()) {
    log::warn(kOutboxLogTarget, "outbox.stalled_sends_failed_not_retried",
              {{"recovered", std::to_string(recovered->size())}});
    tell_stalled(notifier, state, *recovered);
  }
}

// A send cut off after the end of its data was written (a kill, or a
// failure its process could not record), of which the Sent copy was just
// filed and the draft removed: given up like a server silent after the
// whole message, never sent again, and told. With the copy still to file,
// the row stays hanging for a later drain.
void settle_ended_send(state::AppState& state, const store::OutboxEntry& entry, const SendOutcome& finished_delivery,
                       std::int64_t finished, Notifier* notifier, std::string_view account_address) {
  if (finished_delivery.sent_copy_owed) {
    log::warn(kOutboxLogTarget, "outbox.ended_send_copy_owed", {{"outbox", entry.id.to_string()}});
    return;
  }
  auto recorded = store::record_outbox_failure(state.outbox, entry.id, entry.attempts, stalled_send_error(),
                                               std::nullopt, finished);
  if (!recorded) {
    log::warn(kOutboxLogTarget, "outbox.record_failure_failed", {{"store_error", format_mail_error(recorded.error())}});
  } else if (!*recorded) {
    log::warn(kOutboxLogTarget, "outbox.claim_lost", {{"outbox", entry.id.to_string()}});
  } else {
    log::warn(kOutboxLogTarget, "outbox.ended_send_given_up", {{"outbox", entry.id.to_string()}});
    tell_not_sent(notifier, state, NotSentReason::MayHaveBeenDelivered, 1, account_address);
  }
}

}  // namespace

asio::awaitable<std::uint32_t> drain_outbox(state::AppState& state, ServerTrust trust, const Account& account,
                                            SecretText password, const Clock* clock, Notifier* notifier) {
  assert(clock != nullptr && "the drain reads every time from the caller's clock");
  const auto account_id = parse_uuid(account.id);
  if (!account_id) {
    refresh_running_sends(state, clock->unix_seconds());
    give_up_stalled_sends(state, clock->unix_seconds(), notifier);
    co_return 0;
  }
  const LoadedAccount loaded{account, *account_id, std::move(password)};
  co_return co_await drain_outbox(state, std::move(trust), loaded, *clock, notifier);
}

asio::awaitable<std::uint32_t> drain_outbox(state::AppState& state, ServerTrust trust, const LoadedAccount& loaded,
                                            const Clock& clock, Notifier* notifier) {
  const Account& account = loaded.account;
  const SecretText& password = loaded.secret;
  const auto now = [&clock] { return clock.unix_seconds(); };

  const std::int64_t started = now();
  refresh_running_sends(state, started);
  give_up_stalled_sends(state, started, notifier);

  // Messages delivered by an attempt that was cut off after the server took
  // the data: only the Sent copy and the draft's removal are owed, never a
  // second submission.
  for (std::uint32_t round = 0; round < kRoundsPerDrain; ++round) {
    auto claimed = store::claim_delivered_outbox_entry(state.outbox, loaded.id, started - kStaleSendSeconds, now());
    if (!claimed) {
      log::warn(kOutboxLogTarget, "outbox.claim_failed", {{"error", format_mail_error(claimed.error())}});
      break;
    }
    if (!*claimed) break;
    const store::OutboxEntry& entry = (*claimed)->entry;
    const HeldSend held(state, entry.id, entry.attempts, entry.updated_at);
    imap_ops::PreparedMessage message;
    message.raw = std::move((*claimed)->raw_message);
    message.draft_mailbox = entry.draft_mailbox;
    message.draft_uid_validity = entry.draft_uid_validity;
    message.draft_uid = entry.draft_uid;
    const SendOutcome finished_delivery =
        co_await imap_ops::finish_delivered_message(imap_params_for_account(account, password), message, trust);
    const std::int64_t finished = now();
    if (entry.submission == store::SubmissionStep::DataEnded) {
      settle_ended_send(state, entry, finished_delivery, finished, notifier, account.email_address);
      continue;
    }
    const std::int64_t retry_at = finished + retry_delay_seconds(entry.attempts);
    // The Sent copy still failing: the row stays delivered, the copy owed
    // until a later drain files it.
    auto recorded =
        finished_delivery.sent_copy_owed
            ? store::record_outbox_sent_copy_owed(state.outbox, entry.id, entry.attempts, {}, retry_at, finished)
            : store::record_outbox_attempt_outcome(state.outbox, entry.id, entry.attempts, {}, retry_at, finished);
    if (!recorded) {
      log::warn(kOutboxLogTarget, "outbox.record_outcome_failed", {{"error", format_mail_error(recorded.error())}});
      continue;
    }
    if (!*recorded) {
      log::warn(kOutboxLogTarget, "outbox.claim_lost", {{"outbox", entry.id.to_string()}});
      continue;
    }
    // Told once, when the delivery was first settled (a copy filed later tells nothing).
    if (!(*claimed)->delivery_settled) {
      if (auto reason = settled_reason(**recorded, entry.recipients, entry.recipients)) {
        tell_not_sent(notifier, state, *reason, 1, account.email_address);
      }
    }
  }

  std::uint32_t sent = 0;
  for (std::uint32_t round = 0; round < kRoundsPerDrain; ++round) {
    auto claimed = store::claim_next_outbox_entry(state.outbox, loaded.id, now());
    if (!claimed) {
      log::warn(kOutboxLogTarget, "outbox.claim_failed", {{"error", format_mail_error(claimed.error())}});
      co_return sent;
    }
    if (!*claimed) co_return sent;
    const store::OutboxEntry& entry = (*claimed)->entry;
    const HeldSend held(state, entry.id, entry.attempts, entry.updated_at);

    const std::vector<store::RecipientOutcome> recipients = unify_mailboxes(entry.recipients);
    const std::vector<std::string> open = open_recipients(recipients);
    if (open.empty()) {
      // Settled by earlier attempts: close the row without sending.
      auto closed =
          store::record_outbox_attempt_outcome(state.outbox, entry.id, entry.attempts, recipients, std::nullopt, now());
      if (closed && *closed) {
        if (auto reason = settled_reason(**closed, recipients, recipients)) {
          tell_not_sent(notifier, state, *reason, 1, account.email_address);
        }
      }
      continue;
    }

    imap_ops::PreparedMessage message;
    message.raw = std::move((*claimed)->raw_message);
    message.envelope_sender = account.email_address;
    message.envelope_recipients = open;
    message.draft_mailbox = entry.draft_mailbox;
    message.draft_uid_validity = entry.draft_uid_validity;
    message.draft_uid = entry.draft_uid;
    message.earlier_attempt_delivered =
        std::any_of(recipients.begin(), recipients.end(),
                    [](const store::RecipientOutcome& r) { return r.state == store::RecipientState::Accepted; });
    // How far the attempt got is on disk before the server sees the data,
    // and again as soon as it accepted it, so that a kill is judged right.
    SubmissionSteps seen;
    record_submission_steps(state, entry.id, entry.attempts, open, clock, seen, message);
    auto outcome = co_await imap_ops::send_and_file_message(imap_params_for_account(account, password), message,
                                                            smtp_params_for_account(account, password), trust);
    const std::int64_t finished = now();
    const std::int64_t retry_at = finished + retry_delay_seconds(entry.attempts);
    // Given up by another drain before the data: that drain owns the row now.
    if (seen.claim_lost) co_return sent;

    if (outcome) {
      if (outcome->data_accepted) ++sent;
      std::vector<store::RecipientOutcome> outcomes;
      for (const auto& result : outcome->recipients) outcomes.push_back(outcome_of(result));
      // Delivered but the Sent copy failed: the row stays delivered with the
      // copy owed, and a later drain files it.
      auto recorded = outcome->sent_copy_owed
                          ? store::record_outbox_sent_copy_owed(state.outbox, entry.id, entry.attempts, outcomes,
                                                                retry_at, finished)
                          : store::record_outbox_attempt_outcome(state.outbox, entry.id, entry.attempts, outcomes,
                                                                 retry_at, finished);
      if (!recorded) {
        log::warn(kOutboxLogTarget, "outbox.record_outcome_failed", {{"error", format_mail_error(recorded.error())}});
        continue;
      }
      if (!*recorded) {
        // Given up by another drain while the upload ran: it stays given up
        // (and was told so once); the outcome changes nothing.
        log::warn(kOutboxLogTarget, "outbox.claim_lost", {{"outbox", entry.id.to_string()}});
        co_return sent;
      }
      if (auto reason = settled_reason(**recorded, recipients, outcomes)) {
        tell_not_sent(notifier, state, *reason, 1, account.email_address);
      }
      // Recipients refused for now wait for their back-off; the server is
      // unlikely to take the next message at once either.
      if (any_left_open(open, outcomes)) co_return sent;
      continue;
    }

    if (refused_login_or_tls(outcome.error())) {
      // A password changed on the server or a certificate refused: the row
      // keeps its place and its attempts, and waits out its back-off for the
      // user to mend the account; the error is there to show.
      if (auto recorded = store::record_outbox_uncounted_failure(state.outbox, entry.id, entry.attempts,
                                                                 outcome.error(), retry_at, finished);
          !recorded) {
        log::warn(kOutboxLogTarget, "outbox.record_failure_failed",
                  {{"store_error", format_mail_error(recorded.error())}});
      } else if (!*recorded) {
        log::warn(kOutboxLogTarget, "outbox.claim_lost", {{"outbox", entry.id.to_string()}});
      }
      co_return sent;
    }
    std::optional<std::int64_t> next_attempt_at;
    if (delivered_nothing(outcome.error(), seen)) {
      next_attempt_at = retry_at;
    } else {
      log::warn(kOutboxLogTarget, "outbox.failed_terminally_may_have_been_delivered",
                {{"error", format_mail_error(outcome.error())}});
    }
    auto recorded = store::record_outbox_failure(state.outbox, entry.id, entry.attempts, outcome.error(),
                                                 next_attempt_at, finished);
    if (!recorded) {
      // The row stays in Sending; the recovery gives it up later and tells then.
      log::warn(kOutboxLogTarget, "outbox.record_failure_failed",
                {{"store_error", format_mail_error(recorded.error())}});
    } else if (!*recorded) {
      // Given up by another drain meanwhile, and told by it: never set back
      // to the queue, never told twice.
      log::warn(kOutboxLogTarget, "outbox.claim_lost", {{"outbox", entry.id.to_string()}});
    } else if (!next_attempt_at) {
      tell_not_sent(notifier, state, reason_of_terminal_failure(outcome.error()), 1, account.email_address);
    }
    co_return sent;
  }
  co_return sent;
}

}  // namespace larkspine::mail::desktop::outbox_store
