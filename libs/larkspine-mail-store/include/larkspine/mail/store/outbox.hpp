// The outbox area: messages that certainly were not delivered, waiting for a
// later attempt, with per-recipient outcomes and the last error sealed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/crypto/error.hpp"
#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/store/handles.hpp"
#include "larkspine/mail/store/sql.hpp"

namespace larkspine::mail::store {

enum class OutboxStatus { Draft, Queued, Encrypting, Ready, Sending, Accepted, PartiallyAccepted, Failed, Cancelled };
enum class RecipientState { Pending, Accepted, TemporaryFailure, PermanentFailure };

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
  bool operator==(const StoredRecipients&) const = default;
};

// A row as read, before decoding.
struct OutboxRow {
  std::string id;
  std::string account_id;
  std::string message_id;
  std::string status;
  std::string recipients_sealed;
  std::int64_t attempts = 0;
  std::optional<std::int64_t> next_attempt_at;
  std::optional<std::string> last_error_sealed;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// The columns every outbox read selects (the claim adds raw_message_sealed after them).
inline constexpr std::string_view kOutboxColumns =
    "id, account_id, message_id, status, recipients_sealed, attempts, next_attempt_at, last_error_sealed, "
    "created_at, updated_at";

// Inserts the entry, or returns the id of the row already holding (account, message id).
[[nodiscard]] Result<Uuid> enqueue_outbox_message(const OutboxStore& store, const OutboxEntry& entry,
                                                  std::string_view raw_message);
// Queued with a next attempt time, Failed without one.
[[nodiscard]] Result<void> record_outbox_failure(const OutboxStore& store, const Uuid& id, const MailError& error,
                                                 std::optional<std::int64_t> next_attempt_at, std::int64_t now);
// Merges the outcomes into the stored ones by recipient, keeps the draft
// reference and derives the new status from the merged list.
[[nodiscard]] Result<OutboxStatus> record_outbox_outcome(const OutboxStore& store, const Uuid& id,
                                                         const std::vector<RecipientOutcome>& outcomes,
                                                         std::int64_t now);
// Reads result columns 0..9 (the column list).
[[nodiscard]] SqlResult<OutboxRow> read_outbox_row(const Statement& row);
[[nodiscard]] Result<OutboxEntry> decode_outbox_row(const OutboxStore& store, const OutboxRow& row);
[[nodiscard]] Result<std::string> open_outbox_raw_message(const OutboxStore& store, const Uuid& id,
                                                          std::string_view sealed);
// The row by id, decoded; not found is `outbox_not_found`.
[[nodiscard]] Result<OutboxEntry> get_outbox_entry(const OutboxStore& store, const Uuid& id);

[[nodiscard]] std::string_view outbox_status_name(OutboxStatus status);
[[nodiscard]] Result<OutboxStatus> parse_outbox_status(std::string_view name);
[[nodiscard]] std::string_view recipient_state_name(RecipientState state);
[[nodiscard]] Result<std::uint32_t> outbox_attempts_to_u32(std::int64_t attempts);
[[nodiscard]] Result<std::string> recipient_outcomes_to_json(const std::vector<RecipientOutcome>& outcomes);
// The stored recipient JSON: the object shape, then the bare array.
[[nodiscard]] Result<StoredRecipients> decode_stored_recipients_json(std::string_view text);
// The status that a list of outcomes stands for; `current` when the list is empty.
[[nodiscard]] OutboxStatus derive_outbox_status(const std::vector<RecipientOutcome>& outcomes, OutboxStatus current);

[[nodiscard]] MailError outbox_crypto_failed(const crypto::CryptoError& error);
[[nodiscard]] MailError outbox_not_found();
[[nodiscard]] MailError outbox_id_unparseable();
[[nodiscard]] MailError outbox_claim_update_failed(const SqlError& error);
[[nodiscard]] MailError outbox_claim_commit_failed(const SqlError& error);
// Other logged failures of statements the drain runs itself on the outbox
// ("recover_failed", "claim_transaction_failed", "claim_select_failed").
[[nodiscard]] MailError outbox_statement_failed(std::string_view word, const SqlError& error);

}  // namespace larkspine::mail::store
