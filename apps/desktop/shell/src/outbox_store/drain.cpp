/*
 * Works through one account's outbox in a single coroutine. It first gives up sends that hung,
 * then repeats a cycle of claiming a row, submitting it to the recipients still open, and
 * recording the result in the store. The claim comes before the network work and the record after
 * it, so the row's state in the store follows each step. Errors end in the log, and the caller
 * only gets the number of messages whose data was accepted.
 */
#include "outbox_store/drain.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/store/outbox.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "mail_ops/send.hpp"
#include "mail_ops/submit.hpp"

namespace larkspine::mail::desktop::outbox_store {

namespace {

constexpr std::string_view kCommandsTarget = "larkspine_mail_desktop::commands";

// Accepted and permanently refused recipients are settled; offering them again would deliver twice
// or repeat a final refusal.
bool is_open(const store::RecipientOutcome& outcome) {
  return outcome.state == store::RecipientState::Pending || outcome.state == store::RecipientState::TemporaryFailure;
}

// Without a code, or with one below 500, a refusal counts as temporary: 451 is tried again, 550 is
// final.
store::RecipientOutcome outcome_of(const mail_ops::RecipientResult& result) {
  store::RecipientState state = store::RecipientState::TemporaryFailure;
  if (result.accepted) {
    state = store::RecipientState::Accepted;
  } else if (result.code && *result.code >= 500) {
    state = store::RecipientState::PermanentFailure;
  }
  return store::RecipientOutcome{result.recipient, state, result.code, result.detail};
}

// Whether an offered recipient is still open after this attempt's outcomes.
bool any_left_open(const std::vector<std::string>& offered, const std::vector<store::RecipientOutcome>& outcomes) {
  // A recipient the attempt gave no outcome for counts as open, so a missing answer is never taken
  // for a delivery.
  return std::any_of(offered.begin(), offered.end(), [&](const std::string& recipient) {
    const auto found = std::find_if(outcomes.begin(), outcomes.end(),
                                    [&](const store::RecipientOutcome& o) { return o.recipient == recipient; });
    return found == outcomes.end() || is_open(*found);
  });
}

}  // namespace

std::int64_t retry_delay_seconds(std::uint32_t attempts) {
  // Capping the exponent keeps the shift in range for any attempt count. 0 attempts give 60 s, 3
  // give 480 s, and 6 give 3840 s, which the outer limit cuts to 3600.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts, 6);
  return std::min<std::int64_t>(std::int64_t{60} << exponent, 3600);
}

// state, account and clock are held by reference or pointer across the awaits, so the caller must
// keep them alive until the coroutine ends.
asio::awaitable<std::uint32_t> drain_outbox(state::AppState& state, ServerTrust trust, const AccountView& account,
                                            SecretText password, const Clock* clock) {
  const SystemClock system_clock;
  const Clock& time = clock != nullptr ? *clock : system_clock;
  // A clock set before 1970 reads as 0, so no negative time is stored.
  const auto now = [&time] { return std::max<std::int64_t>(0, time.unix_seconds()); };

  // Not bound to the account: any drain gives up every hanging send.
  const std::int64_t started = now();
  // With started at 10000 the cutoff is 9100. A failure here is logged and the drain goes on,
  // since due rows can still be sent.
  auto recovered = store::recover_stalled_outbox_sends(state.outbox, started - kStaleSendSeconds, started);
  if (!recovered) {
    log::warn(kOutboxStoreTarget, "outbox.recover_stalled_failed", {{"error", format_mail_error(recovered.error())}});
  } else if (*recovered > 0) {
    log::warn(kCommandsTarget, "outbox.stalled_sends_failed_not_retried", {{"recovered", std::to_string(*recovered)}});
  }

  const auto account_id = parse_uuid(account.id);
  if (!account_id) co_return 0;

  std::uint32_t sent = 0;
  for (std::uint32_t round = 0; round < kRoundsPerDrain; ++round) {
    auto claimed = store::claim_next_outbox_entry(state.outbox, *account_id, now());
    if (!claimed) {
      log::warn(kCommandsTarget, "outbox.claim_failed", {{"error", format_mail_error(claimed.error())}});
      co_return sent;
    }
    if (!*claimed) co_return sent;
    // This refers into `claimed`, which lives until the end of the round; moving raw_message out
    // below leaves the entry usable.
    const store::OutboxEntry& entry = (*claimed)->entry;

    std::vector<std::string> open;
    for (const auto& recipient : entry.recipients) {
      if (is_open(recipient)) open.push_back(recipient.recipient);
    }
    if (open.empty()) {
      // Settled by earlier attempts: close the row without sending.
      (void)store::record_outbox_attempt_outcome(state.outbox, entry.id, entry.recipients, std::nullopt, now());
      continue;
    }

    mail_ops::PreparedMessage message;
    message.raw = std::move((*claimed)->raw_message);
    message.envelope_sender = account.email_address;
    // Only the open recipients go into the envelope, so a retry after a partial refusal skips
    // those already served.
    message.envelope_recipients = open;
    // The draft's mailbox, UIDVALIDITY and UID travel together, so that the draft this message
    // replaces can be found and removed after the submission.
    message.draft_mailbox = entry.draft_mailbox;
    message.draft_uid_validity = entry.draft_uid_validity;
    message.draft_uid = entry.draft_uid;
    auto outcome = co_await mail_ops::send_and_file_message(imap_params_for_account(account, password), message,
                                                            smtp_params_for_account(account, password), trust);
    const std::int64_t finished = now();
    const std::int64_t retry_at = finished + retry_delay_seconds(entry.attempts);

    if (outcome) {
      // Counted before the outcome is recorded: the server has taken the message even if the store
      // then fails to note it.
      if (outcome->data_accepted) ++sent;
      std::vector<store::RecipientOutcome> outcomes;
      for (const auto& result : outcome->recipients) outcomes.push_back(outcome_of(result));
      auto recorded = store::record_outbox_attempt_outcome(state.outbox, entry.id, outcomes, retry_at, finished);
      if (!recorded) {
        log::warn(kCommandsTarget, "outbox.record_outcome_failed", {{"error", format_mail_error(recorded.error())}});
        continue;
      }
      // Recipients refused for now wait for their back-off; the server is
      // unlikely to take the next message at once either.
      if (any_left_open(open, outcomes)) co_return sent;
      continue;
    }

    // Staying empty means no further automatic attempt. When the message may already have reached
    // the server, sending it again could deliver it twice, so only a certain non-delivery gets a
    // retry time.
    std::optional<std::int64_t> next_attempt_at;
    if (mail_ops::definitely_not_delivered(outcome.error())) {
      next_attempt_at = retry_at;
    } else {
      log::warn(kCommandsTarget, "outbox.failed_terminally_may_have_been_delivered",
                {{"error", format_mail_error(outcome.error())}});
    }
    if (auto recorded =
            store::record_outbox_failure(state.outbox, entry.id, outcome.error(), next_attempt_at, finished);
        !recorded) {
      log::warn(kCommandsTarget, "outbox.record_failure_failed",
                {{"store_error", format_mail_error(recorded.error())}});
    }
    co_return sent;
  }
  co_return sent;
}

}  // namespace larkspine::mail::desktop::outbox_store
