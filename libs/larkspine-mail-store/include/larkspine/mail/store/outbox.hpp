// The outbox area: messages that certainly were not delivered, waiting for a
// later attempt, with per-recipient outcomes and the last error sealed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/store/handles.hpp"

namespace larkspine::mail::store {

enum class OutboxStatus { Draft, Queued, Encrypting, Ready, Sending, Accepted, PartiallyAccepted, Failed, Cancelled };
enum class RecipientState { Pending, Accepted, TemporaryFailure, PermanentFailure };

// How far a claimed row's submission got, kept with its recipients while it
// is "Sending". Before the data nothing can have been delivered; with the data
// open the server may hold it; once the data was accepted it was delivered and
// only the Sent copy (and the replaced draft's removal) may still be owed.
// A row in "Sending" without one was claimed by an earlier version.
// How far a claimed submission got: before the data, the data open (its end
// not written), the end of the data about to be written (the server may hold
// the whole message from then on), the data accepted.
enum class SubmissionStep { BeforeData, DataOpen, DataEnded, DataAccepted };

struct RecipientOutcome {
  std::string recipient;
  RecipientState state = RecipientState::Pending;
  std::optional<std::uint16_t> smtp_code;
  std::optional<std::string> detail;
  bool operator==(const RecipientOutcome&) const = default;
};

// A decoded row, and the input of the enqueue (the raw message travels apart).
struct OutboxEntry {
  Uuid id;
  Uuid account_id;
  Uuid message_id;
  OutboxStatus status = OutboxStatus::Queued;
  std::vector<RecipientOutcome> recipients;
  std::optional<std::string> draft_mailbox;
  std::optional<std::uint32_t> draft_uid_validity;
  std::optional<std::uint32_t> draft_uid;
  std::optional<SubmissionStep> submission;
  std::uint32_t attempts = 0;
  std::optional<std::int64_t> next_attempt_at;
  std::optional<MailError> last_error;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const OutboxEntry&) const = default;
};

// The recipient list as stored, with the replaced draft's identity when there is one.
struct StoredRecipients {
  std::vector<RecipientOutcome> recipients;
  std::optional<std::string> draft_mailbox;
  std::optional<std::uint32_t> draft_uid_validity;
  std::optional<std::uint32_t> draft_uid;
  std::optional<SubmissionStep> submission;
  bool operator==(const StoredRecipients&) const = default;
};

// Inserts the entry, or returns the id of the row already holding (account,
// message id). The entry's submission step is stored with it: a send holds
// its row claimed ("Sending", step before_data) before its SMTP dialogue.
[[nodiscard]] Result<Uuid> enqueue_outbox_message(const OutboxStore& store, const OutboxEntry& entry,
                                                  std::string_view raw_message);

// The writes that end a claimed attempt hold only while the claim is the
// caller's (the row "Sending" with `attempts`), as the step write does: they
// answer false (or no status) and change nothing when another drain gave the
// row up or claimed it again meanwhile. No row is `outbox_not_found`.

// Queued with a next attempt time, Failed without one.
[[nodiscard]] Result<bool> record_outbox_failure(const OutboxStore& store, const Uuid& id, std::uint32_t attempts,
                                                 const MailError& error, std::optional<std::int64_t> next_attempt_at,
                                                 std::int64_t now);
// Queued with the next attempt time and the error, the attempt that the claim
// counted taken back: a failure that says nothing about the message (the
// account's login or TLS refused, for the user to mend) never uses up a row.
[[nodiscard]] Result<bool> record_outbox_uncounted_failure(const OutboxStore& store, const Uuid& id,
                                                           std::uint32_t attempts, const MailError& error,
                                                           std::int64_t next_attempt_at, std::int64_t now);
// Back to "Queued", due at once, its step cleared and its error kept: a
// send that certainly delivered nothing waits for the next attempt.
[[nodiscard]] Result<bool> release_outbox_claim(const OutboxStore& store, const Uuid& id, std::uint32_t attempts,
                                                std::int64_t now);
// Removes the claimed row: a send that failed before its data for a reason
// the person is told at once and mends in the compose window.
[[nodiscard]] Result<bool> withdraw_outbox_entry(const OutboxStore& store, const Uuid& id, std::uint32_t attempts);
// Merges the outcomes into the stored ones by recipient, keeps the draft
// reference and derives the new status from the merged list (no claim needed).
[[nodiscard]] Result<OutboxStatus> record_outbox_outcome(const OutboxStore& store, const Uuid& id,
                                                         const std::vector<RecipientOutcome>& outcomes,
                                                         std::int64_t now);
// The same under the claim, and `next_attempt_at` set to `retry_at` while a
// recipient is still open (Pending or TemporaryFailure) after the merge,
// cleared otherwise, so a temporarily refused recipient is tried again after
// its delay, never at once. The step is cleared.
[[nodiscard]] Result<std::optional<OutboxStatus>> record_outbox_attempt_outcome(
    const OutboxStore& store, const Uuid& id, std::uint32_t attempts, const std::vector<RecipientOutcome>& outcomes,
    std::optional<std::int64_t> retry_at, std::int64_t now);
// The outcome of a delivery whose Sent copy could not be filed: merged and
// the status derived as above, the step kept at data_accepted and the next
// attempt time set to `retry_at`, when claim_delivered_outbox_entry hands the
// row to a drain again to file the copy (never to submit it again).
[[nodiscard]] Result<std::optional<OutboxStatus>> record_outbox_sent_copy_owed(
    const OutboxStore& store, const Uuid& id, std::uint32_t attempts, const std::vector<RecipientOutcome>& outcomes,
    std::int64_t retry_at, std::int64_t now);
// The row by id, decoded; not found is `outbox_not_found`.
[[nodiscard]] Result<OutboxEntry> get_outbox_entry(const OutboxStore& store, const Uuid& id);

// Every row of the account, oldest first (rows of one second in the order
// they were queued), decoded; the first row that cannot be decoded fails the
// whole list.
[[nodiscard]] Result<std::vector<OutboxEntry>> list_outbox_entries(const OutboxStore& store, const Uuid& account_id);

// A send given up by the recovery below.
struct StalledOutboxSend {
  Uuid id;
  Uuid account_id;
  bool operator==(const StalledOutboxSend&) const = default;
};

// Marks the claimed row `id` as still held by a running send (its
// `updated_at` at `now`), only while the claim is the caller's (the row
// "Sending" with `attempts`): no recovery takes it for a hanging one. False
// when the claim was lost.
[[nodiscard]] Result<bool> refresh_outbox_claim(const OutboxStore& store, const Uuid& id, std::uint32_t attempts,
                                                std::int64_t now);

// Records how far the claimed submission of row `id` got, in one immediate
// transaction, only while the claim is still the caller's (the row "Sending"
// with `attempts`); false when it was given up, claimed again or withdrawn
// meanwhile. It rewrites the row's small columns only, never its message.
// DataAccepted also merges `outcomes` (the recipients' answers) into the
// stored ones; the status stays "Sending" until the outcome is recorded.
[[nodiscard]] Result<bool> record_outbox_submission_step(const OutboxStore& store, const Uuid& id,
                                                         std::uint32_t attempts, SubmissionStep step,
                                                         const std::vector<RecipientOutcome>& outcomes,
                                                         std::int64_t now);

// Settles sends hanging in "Sending" (of every account) whose `updated_at`
// is at or before `stale_before`, by how far each got: one whose end of the
// data was never written (before the data, or the data open) goes back to
// "Queued", due at once, and is not answered, since the server discards an
// unended message; one whose end was written or whose data was accepted is
// left for its account's drain (claim_delivered_outbox_entry); one of an
// unknown step (claimed by an earlier version) becomes "Failed" with
// `given_up` as its last error, is never sent again and is answered. Answers
// the rows given up.
[[nodiscard]] Result<std::vector<StalledOutboxSend>> recover_stalled_outbox_sends(const OutboxStore& store,
                                                                                  std::int64_t stale_before,
                                                                                  std::int64_t now,
                                                                                  const MailError& given_up);

// A row claimed for one submission attempt, with its raw message.
struct ClaimedOutboxEntry {
  OutboxEntry entry;
  std::string raw_message;
  // Claimed for its owed Sent copy after its delivery's outcome was recorded
  // (and told) already.
  bool delivery_settled = false;
};

// In one immediate transaction: the account's next due row (Queued or Ready
// with no or a past next attempt time; PartiallyAccepted with a past next
// attempt time, unless it owes its Sent copy), set to "Sending" with one more
// attempt; of rows due at the same time, the first queued. None when no row
// is due. After a failure past the commit the row stays "Sending" until given up.
[[nodiscard]] Result<std::optional<ClaimedOutboxEntry>> claim_next_outbox_entry(const OutboxStore& store,
                                                                                const Uuid& account_id,
                                                                                std::int64_t now);

// In one immediate transaction: a row of the account whose data was
// accepted and whose Sent copy is owed, or whose end of the data was written
// (its entry's step tells which): hanging in "Sending" since `stale_before`
// or earlier (a cut-off attempt), or delivered with its copy due again at
// `now`; set to "Sending" with `updated_at` at `now` so that no
// other drain takes it for the next 900 s. Its delivery is to be finished
// (Sent copy, draft) and its outcome recorded under the claim (its attempts
// unchanged); it is never submitted again. None when there is no such row.
[[nodiscard]] Result<std::optional<ClaimedOutboxEntry>> claim_delivered_outbox_entry(const OutboxStore& store,
                                                                                     const Uuid& account_id,
                                                                                     std::int64_t stale_before,
                                                                                     std::int64_t now);

// Whether a row of the account hangs in "Sending" since `stale_before` or
// earlier: a drain has to settle it (the recovery, or the delivered row's
// Sent copy) even when nothing is due.
[[nodiscard]] Result<bool> has_stalled_outbox_send(const OutboxStore& store, const Uuid& account_id,
                                                   std::int64_t stale_before);

// Whether a drain has work at `now`: a row claim_next_outbox_entry would
// find, or a delivered row whose Sent copy is due again.
[[nodiscard]] Result<bool> has_due_outbox_entry(const OutboxStore& store, const Uuid& account_id, std::int64_t now);

// For tests of a full disk: while set, the claim-checked writes to existing
// rows (steps, claim refreshes and releases, failures, outcomes) fail as
// SQLite does without room, and so do withdrawals when `deletes` is set;
// inserts and claims still succeed.
void fail_outbox_row_writes_for_testing(bool updates, bool deletes);

[[nodiscard]] std::string_view outbox_status_name(OutboxStatus status);
[[nodiscard]] Result<OutboxStatus> parse_outbox_status(std::string_view name);
[[nodiscard]] std::string_view recipient_state_name(RecipientState state);
[[nodiscard]] Result<std::uint32_t> outbox_attempts_to_u32(std::int64_t attempts);
[[nodiscard]] Result<std::string> recipient_outcomes_to_json(const std::vector<RecipientOutcome>& outcomes);
// The stored recipient JSON: the object shape, then the bare array.
[[nodiscard]] Result<StoredRecipients> decode_stored_recipients_json(std::string_view text);
// The status that a list of outcomes stands for; `current` when the list is empty.
[[nodiscard]] OutboxStatus derive_outbox_status(const std::vector<RecipientOutcome>& outcomes, OutboxStatus current);

}  // namespace larkspine::mail::store
