#include "larkspine/mail/store/outbox.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "larkspine/mail/core/address.hpp"
#include "larkspine/mail/core/json.hpp"
#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/core/text.hpp"
#include "larkspine/mail/store/error_record.hpp"
#include "db/checkpointer.hpp"
#include "sql/enum_names.hpp"
#include "sql/json_read.hpp"
#include "sql/json_write.hpp"
#include "sql/sealing.hpp"
#include "sql/statement.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

constexpr std::string_view kArea = "outbox";
constexpr std::string_view kKind = "outbox";
constexpr std::string_view kRawMessageField = "raw_message";
constexpr std::string_view kRecipientsField = "recipients";
constexpr std::string_view kLastErrorField = "last_error";

// How long the message of a send in progress keeps the log from being copied
// into the file (see Checkpointer::hold_back_until): a send is usually done
// and its message withdrawn and wiped within it.
constexpr std::chrono::seconds kHeldMessageSeconds{60};

constexpr detail::EnumNames<OutboxStatus, 9> kStatuses{
    {"Draft", "Queued", "Encrypting", "Ready", "Sending", "Accepted", "PartiallyAccepted", "Failed", "Cancelled"}};
constexpr detail::EnumNames<RecipientState, 4> kRecipientStates{
    {"Pending", "Accepted", "TemporaryFailure", "PermanentFailure"}};

constexpr detail::EnumNames<SubmissionStep, 4> kSubmissionSteps{
    {"before_data", "data_open", "data_ended", "data_accepted"}};

constexpr std::array<std::string_view, 4> kOutcomeFields = {"recipient", "state", "smtp_code", "detail"};
// "submission" is written only while a claimed row is being sent; rows
// without it read as before.
constexpr std::array<std::string_view, 5> kWithDraftFields = {"recipients", "draft_mailbox", "draft_uid_validity",
                                                              "draft_uid", "submission"};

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

// The columns every outbox read selects.
constexpr std::string_view kOutboxColumns =
    "id, account_id, message_id, status, recipients_sealed, attempts, next_attempt_at, last_error_sealed, "
    "created_at, updated_at";

MailError logged(std::string_view word, std::string_view underlying) {
  return detail::logged_store_failure(detail::kTargetOutbox, kArea, word, underlying);
}

// The writes to existing rows that fail as on a full disk, for tests.
std::atomic<bool> g_fail_row_updates{false};
std::atomic<bool> g_fail_row_deletes{false};

// SQLite's own text for a write that found no room.
constexpr std::string_view kDiskFull = "database or disk is full";

// The account's rows that are due for a submission attempt at ?4 (account
// ?1): a partially accepted row only once a retry was scheduled for its open
// recipients; Queued and Ready rows also when never scheduled.
constexpr std::string_view kDueRows =
    "account_id = ?1 AND ((status IN (?2, ?3) AND (next_attempt_at IS NULL OR next_attempt_at <= ?4)) OR "
    "(status = ?5 AND next_attempt_at IS NOT NULL AND next_attempt_at <= ?4))";

// Delivered rows (?4 Accepted, ?5 PartiallyAccepted) whose Sent copy failed
// and is due again at ?6: only such rows keep a next attempt time once
// accepted, and their step stays data_accepted.
constexpr std::string_view kOwedSentCopies =
    "(status IN (?4, ?5) AND next_attempt_at IS NOT NULL AND next_attempt_at <= ?6)";

SqlResult<void> bind_due_rows(Statement& stmt, const Uuid& account_id, std::int64_t now) {
  const SqlResult<void> binds[] = {stmt.bind_text(1, account_id.to_string()),
                                   stmt.bind_text(2, outbox_status_name(OutboxStatus::Queued)),
                                   stmt.bind_text(3, outbox_status_name(OutboxStatus::Ready)), stmt.bind_int64(4, now),
                                   stmt.bind_text(5, outbox_status_name(OutboxStatus::PartiallyAccepted))};
  for (const auto& b : binds) {
    if (!b) return b;
  }
  return {};
}

std::expected<RecipientOutcome, json::Error> read_outcome(const json::Json& value) {
  auto reader = json::ObjectReader::open(value, kOutcomeFields, "RecipientOutcome");
  if (!reader) return std::unexpected(reader.error());
  auto recipient = reader->required_string("recipient");
  if (!recipient) return std::unexpected(recipient.error());
  auto state_value = reader->required_value("state");
  if (!state_value) return std::unexpected(state_value.error());
  auto state = detail::read_named_enum(**state_value, "state", kRecipientStates.parser());
  if (!state) return std::unexpected(state.error());
  auto code = reader->optional_uint<std::uint16_t>("smtp_code");
  if (!code) return std::unexpected(code.error());
  auto detail_text = reader->optional_string("detail");
  if (!detail_text) return std::unexpected(detail_text.error());
  return RecipientOutcome{std::move(*recipient), *state, *code, std::move(*detail_text)};
}

std::expected<std::vector<RecipientOutcome>, json::Error> read_outcome_list(const json::Json& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<RecipientOutcome> outcomes;
  outcomes.reserve(value.size());
  for (const auto& item : value) {
    auto outcome = read_outcome(item);
    if (!outcome) return std::unexpected(outcome.error());
    outcomes.push_back(std::move(*outcome));
  }
  return outcomes;
}

std::expected<StoredRecipients, json::Error> read_with_draft(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct WithDraft"));
  auto reader = json::ObjectReader::open(value, kWithDraftFields, "WithDraft");
  if (!reader) return std::unexpected(reader.error());
  auto list_value = reader->required_value("recipients");
  if (!list_value) return std::unexpected(list_value.error());
  auto list = read_outcome_list(**list_value);
  if (!list) return std::unexpected(list.error());
  auto mailbox = reader->optional_string("draft_mailbox");
  if (!mailbox) return std::unexpected(mailbox.error());
  auto uid_validity = reader->optional_uint<std::uint32_t>("draft_uid_validity");
  if (!uid_validity) return std::unexpected(uid_validity.error());
  auto uid = reader->optional_uint<std::uint32_t>("draft_uid");
  if (!uid) return std::unexpected(uid.error());
  std::optional<SubmissionStep> submission;
  if (const json::Json* step = reader->find("submission"); step != nullptr && !step->is_null()) {
    auto parsed = detail::read_named_enum(*step, "submission", kSubmissionSteps.parser());
    if (!parsed) return std::unexpected(parsed.error());
    submission = *parsed;
  }
  return StoredRecipients{std::move(*list), std::move(*mailbox), *uid_validity, *uid, submission};
}

void write_outcomes(detail::JsonWriter& out, const std::vector<RecipientOutcome>& outcomes) {
  out.raw('[');
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& outcome = outcomes[i];
    if (i != 0) out.raw(',');
    out.raw('{');
    out.key("recipient", true);
    out.string(outcome.recipient);
    out.key("state");
    out.string(kRecipientStates.name(outcome.state));
    out.key("smtp_code");
    if (outcome.smtp_code) {
      out.uint(*outcome.smtp_code);
    } else {
      out.null();
    }
    out.key("detail");
    out.optional_string(outcome.detail);
    out.raw('}');
  }
  out.raw(']');
}

Result<std::string> stored_recipients_to_json(const StoredRecipients& stored) {
  detail::JsonWriter out;
  out.raw('{');
  out.key("recipients", true);
  write_outcomes(out, stored.recipients);
  out.key("draft_mailbox");
  out.optional_string(stored.draft_mailbox);
  out.key("draft_uid_validity");
  if (stored.draft_uid_validity) {
    out.uint(*stored.draft_uid_validity);
  } else {
    out.null();
  }
  out.key("draft_uid");
  if (stored.draft_uid) {
    out.uint(*stored.draft_uid);
  } else {
    out.null();
  }
  if (stored.submission) {
    out.key("submission");
    out.string(kSubmissionSteps.name(*stored.submission));
  }
  out.raw('}');
  auto text = std::move(out).finish();
  if (!text) return std::unexpected(detail::json_encode_failed(kArea, text.error()));
  return std::move(*text);
}

detail::FieldSealer sealer(const OutboxStore& store) {
  return {store.domain_key.view(), kKind, detail::kTargetOutbox, kArea};
}

MailError outbox_not_found() {
  return with_message(detail::store_failure(kArea, "not_found"), "This queued message is no longer in the outbox.");
}

MailError outbox_id_unparseable() { return detail::store_failure(kArea, "id_unparseable"); }

// A new outcome replaces every stored one of the same mailbox (a row may list
// an address more than once, but the server was offered it once); outcomes of
// mailboxes not stored yet are appended.
std::vector<RecipientOutcome> merge_outcomes(std::vector<RecipientOutcome> stored,
                                             const std::vector<RecipientOutcome>& outcomes) {
  std::unordered_map<std::string, std::vector<std::size_t>> rows;
  for (std::size_t i = 0; i < stored.size(); ++i) rows[mailbox_address_key(stored[i].recipient)].push_back(i);
  for (const auto& outcome : outcomes) {
    const auto found = rows.find(mailbox_address_key(outcome.recipient));
    if (found == rows.end()) {
      stored.push_back(outcome);
      continue;
    }
    for (const std::size_t i : found->second) {
      stored[i] = RecipientOutcome{stored[i].recipient, outcome.state, outcome.smtp_code, outcome.detail};
    }
  }
  return stored;
}

// Reads result columns 0..9 (the column list).
SqlResult<OutboxRow> read_outbox_row(const Statement& row) {
  RowReader read(row);
  OutboxRow raw;
  raw.id = read.text(0);
  raw.account_id = read.text(1);
  raw.message_id = read.text(2);
  raw.status = read.text(3);
  raw.recipients_sealed = read.blob(4);
  raw.attempts = read.int64(5);
  raw.next_attempt_at = read.optional_int64(6);
  raw.last_error_sealed = read.optional_blob(7);
  raw.created_at = read.int64(8);
  raw.updated_at = read.int64(9);
  return std::move(read).finish(std::move(raw));
}

Result<OutboxEntry> decode_outbox_row(const OutboxStore& store, const OutboxRow& row) {
  const detail::FieldSealer fields = sealer(store);
  OutboxEntry entry;
  auto id = parse_uuid(row.id);
  if (!id) return std::unexpected(outbox_id_unparseable());
  entry.id = *id;

  if (row.last_error_sealed) {
    auto text = fields.open(entry.id, kLastErrorField, *row.last_error_sealed);
    if (!text) return std::unexpected(text.error());
    auto error = decode_mail_error_json(kArea, *text);
    if (!error) return std::unexpected(error.error());
    entry.last_error = std::move(*error);
  }

  auto recipients_text = fields.open(entry.id, kRecipientsField, row.recipients_sealed);
  if (!recipients_text) return std::unexpected(recipients_text.error());
  auto recipients = decode_stored_recipients_json(*recipients_text);
  if (!recipients) return std::unexpected(recipients.error());
  entry.recipients = std::move(recipients->recipients);
  entry.draft_mailbox = std::move(recipients->draft_mailbox);
  entry.draft_uid_validity = recipients->draft_uid_validity;
  entry.draft_uid = recipients->draft_uid;
  entry.submission = recipients->submission;

  auto account_id = parse_uuid(row.account_id);
  if (!account_id) return std::unexpected(detail::store_failure(kArea, "account_id_unparseable"));
  entry.account_id = *account_id;
  auto message_id = parse_uuid(row.message_id);
  if (!message_id) return std::unexpected(detail::store_failure(kArea, "message_id_unparseable"));
  entry.message_id = *message_id;

  auto status = parse_outbox_status(row.status);
  if (!status) return std::unexpected(status.error());
  entry.status = *status;
  auto attempts = outbox_attempts_to_u32(row.attempts);
  if (!attempts) return std::unexpected(attempts.error());
  entry.attempts = *attempts;

  entry.next_attempt_at = row.next_attempt_at;
  entry.created_at = row.created_at;
  entry.updated_at = row.updated_at;
  return entry;
}

// The row's sealed columns, sealed from the entry under its id.
struct SealedColumns {
  std::string recipients;
  std::optional<std::string> last_error;
};

Result<SealedColumns> seal_columns(const OutboxStore& store, const OutboxEntry& entry) {
  auto json = stored_recipients_to_json(StoredRecipients{entry.recipients, entry.draft_mailbox,
                                                         entry.draft_uid_validity, entry.draft_uid, entry.submission});
  if (!json) return std::unexpected(json.error());
  auto recipients = sealer(store).seal(entry.id, kRecipientsField, *json);
  if (!recipients) return std::unexpected(recipients.error());
  SealedColumns sealed{std::move(*recipients), std::nullopt};
  if (entry.last_error) {
    auto error_json = encode_mail_error_json(kArea, *entry.last_error);
    if (!error_json) return std::unexpected(error_json.error());
    auto error = sealer(store).seal(entry.id, kLastErrorField, *error_json);
    if (!error) return std::unexpected(error.error());
    sealed.last_error = std::move(*error);
  }
  return sealed;
}

// A queued message is sealed in parts of at most this many bytes, each in a
// row of its own, so that neither its whole sealed text nor a record holding
// it is ever built: a send holds the message and one sealed part at a time.
constexpr std::size_t kMessagePartBytes = 1024 * 1024;

// The field a part is sealed under. A message of one part is sealed as a
// whole message always was; each part of a longer one names its place and
// the number of parts, so that no part opens moved, left out or added.
std::string message_part_field(std::size_t part, std::size_t parts) {
  if (parts == 1) return std::string(kRawMessageField);
  return std::string(kRawMessageField) + "/" + std::to_string(part) + "/" + std::to_string(parts);
}

// The message cut into parts on character boundaries, so that each part is
// UTF-8 text of its own.
std::vector<std::string_view> message_parts(std::string_view message) {
  std::vector<std::string_view> parts;
  while (message.size() > kMessagePartBytes) {
    std::size_t end = kMessagePartBytes;
    while (end > 1 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    parts.push_back(message.substr(0, end));
    message.remove_prefix(end);
  }
  parts.push_back(message);
  return parts;
}

// Writes `bytes` into the blob of the outbox_messages row `rowid`, which
// holds that many zeros: straight into the row's pages, where a bound value
// would first be copied into a record (and the copy wiped when freed).
SqlResult<void> write_message_part(sqlite3* db, std::int64_t rowid, std::string_view bytes) {
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db, "main", "outbox_messages", "raw_message_sealed", rowid, 1, &blob);
  if (rc == SQLITE_OK) rc = sqlite3_blob_write(blob, bytes.data(), static_cast<int>(bytes.size()), 0);
  SqlError error = rc == SQLITE_OK ? SqlError{} : last_sql_error(db);
  // Closing is also where a write that failed is reported.
  if (const int closed = sqlite3_blob_close(blob); rc == SQLITE_OK && closed != SQLITE_OK) {
    rc = closed;
    error = last_sql_error(db);
  }
  if (rc != SQLITE_OK) return std::unexpected(std::move(error));
  return {};
}

// Seals the message of row `id` part by part into its table, inside the
// caller's transaction.
Result<void> insert_message(sqlite3* db, const OutboxStore& store, const Uuid& id, std::string_view message) {
  const std::string id_text = id.to_string();
  const std::vector<std::string_view> parts = message_parts(message);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto sealed = sealer(store).seal(id, message_part_field(i, parts.size()), parts[i]);
    if (!sealed) return std::unexpected(sealed.error());
    auto stmt = Statement::prepare(
        db, "INSERT INTO outbox_messages (outbox_id, part, raw_message_sealed) VALUES (?1, ?2, zeroblob(?3))");
    if (!stmt) return std::unexpected(logged("insert_failed", stmt.error().text));
    const SqlResult<void> binds[] = {stmt->bind_text(1, id_text), stmt->bind_int64(2, static_cast<std::int64_t>(i)),
                                     stmt->bind_int64(3, static_cast<std::int64_t>(sealed->size()))};
    for (const auto& b : binds) {
      if (!b) return std::unexpected(logged("insert_failed", b.error().text));
    }
    if (auto ran = stmt->run(); !ran) return std::unexpected(logged("insert_failed", ran.error().text));
    if (auto written = write_message_part(db, sqlite3_last_insert_rowid(db), *sealed); !written) {
      return std::unexpected(logged("insert_failed", written.error().text));
    }
  }
  return {};
}

// The message of row `id` opened part by part, inside the caller's
// transaction. The outer failure is the storage's (and a row without a
// message); the inner one a message that does not open (a part out of its
// place, or moved from another row), which the claim answers once it is
// recorded, so that the row is recovered as any cut-off attempt is.
Result<Result<std::string>> read_message(sqlite3* db, const OutboxStore& store, const Uuid& id) {
  const std::string id_text = id.to_string();
  std::size_t parts = 0;
  {
    auto stmt = Statement::prepare(db, "SELECT count(*) FROM outbox_messages WHERE outbox_id = ?1");
    if (!stmt) return std::unexpected(logged("claim_select_failed", stmt.error().text));
    if (auto b = stmt->bind_text(1, id_text); !b) return std::unexpected(logged("claim_select_failed", b.error().text));
    auto row = stmt->step();
    if (!row) return std::unexpected(logged("claim_select_failed", row.error().text));
    auto count = stmt->column_int64(0);
    if (!count) return std::unexpected(logged("claim_select_failed", count.error().text));
    parts = static_cast<std::size_t>(*count);
  }
  if (parts == 0) return std::unexpected(logged("claim_select_failed", "the row holds no message"));
  auto stmt =
      Statement::prepare(db, "SELECT part, raw_message_sealed FROM outbox_messages WHERE outbox_id = ?1 ORDER BY part");
  if (!stmt) return std::unexpected(logged("claim_select_failed", stmt.error().text));
  if (auto b = stmt->bind_text(1, id_text); !b) return std::unexpected(logged("claim_select_failed", b.error().text));
  std::string message;
  for (std::size_t i = 0; i < parts; ++i) {
    auto row = stmt->step();
    if (!row) return std::unexpected(logged("claim_select_failed", row.error().text));
    if (!*row) return std::unexpected(logged("claim_select_failed", "a part of the message went missing"));
    auto part = stmt->column_int64(0);
    if (!part) return std::unexpected(logged("claim_select_failed", part.error().text));
    // The field names the part's place: a part stored under another number
    // does not open.
    const std::size_t place = *part >= 0 ? static_cast<std::size_t>(*part) : parts;
    auto sealed = stmt->column_blob(1);
    if (!sealed) return std::unexpected(logged("claim_select_failed", sealed.error().text));
    auto opened = sealer(store).open(id, message_part_field(place, parts), *sealed);
    if (!opened) return Result<std::string>(std::unexpected(opened.error()));
    if (parts == 1) return Result<std::string>(std::move(*opened));
    if (message.empty()) message.reserve(parts * kMessagePartBytes);
    message += *opened;
  }
  return Result<std::string>(std::move(message));
}

// The row by id under the lock; no row is `outbox_not_found`.
Result<OutboxEntry> read_entry(const OutboxStore& store, const Uuid& id) {
  OutboxRow raw;
  {
    LockedConnection conn = store.db->lock();
    std::string sql = "SELECT ";
    sql += kOutboxColumns;
    sql += " FROM outbox WHERE id = ?1";
    auto stmt = Statement::prepare(conn.get(), sql);
    if (!stmt) return std::unexpected(logged("get_failed", stmt.error().text));
    if (auto b = stmt->bind_text(1, id.to_string()); !b) return std::unexpected(logged("get_failed", b.error().text));
    auto row = stmt->step();
    if (!row) return std::unexpected(logged("get_failed", row.error().text));
    if (!*row) return std::unexpected(outbox_not_found());
    auto read = read_outbox_row(*stmt);
    if (!read) return std::unexpected(logged("get_failed", read.error().text));
    raw = std::move(*read);
  }
  return decode_outbox_row(store, raw);
}

// The row's sealed recipients again with `step` (none clears it) and
// `outcomes` merged in.
Result<std::string> reseal_with_step(const OutboxStore& store, const Uuid& id, std::string_view recipients_sealed,
                                     std::optional<SubmissionStep> step,
                                     const std::vector<RecipientOutcome>& outcomes) {
  auto text = sealer(store).open(id, kRecipientsField, recipients_sealed);
  if (!text) return std::unexpected(text.error());
  auto stored = decode_stored_recipients_json(*text);
  if (!stored) return std::unexpected(stored.error());
  stored->recipients = merge_outcomes(std::move(stored->recipients), outcomes);
  stored->submission = step;
  auto json = stored_recipients_to_json(*stored);
  if (!json) return std::unexpected(json.error());
  return sealer(store).seal(id, kRecipientsField, *json);
}

// How far the row's submission got; none when its recipients do not open or
// decode (treated as an unknown step, the careful way).
std::optional<SubmissionStep> stored_step(const OutboxStore& store, const Uuid& id,
                                          std::string_view recipients_sealed) {
  auto text = sealer(store).open(id, kRecipientsField, recipients_sealed);
  if (!text) return std::nullopt;
  auto stored = decode_stored_recipients_json(*text);
  if (!stored) return std::nullopt;
  return stored->submission;
}

}  // namespace

void fail_outbox_row_writes_for_testing(bool updates, bool deletes) {
  g_fail_row_updates.store(updates);
  g_fail_row_deletes.store(deletes);
}

std::string_view outbox_status_name(OutboxStatus status) { return kStatuses.name(status); }
std::string_view recipient_state_name(RecipientState state) { return kRecipientStates.name(state); }

Result<OutboxStatus> parse_outbox_status(std::string_view name) {
  auto status = kStatuses.parse(name);
  if (!status) return std::unexpected(detail::store_failure(kArea, "variant_decode_failed"));
  return *status;
}

Result<std::uint32_t> outbox_attempts_to_u32(std::int64_t attempts) {
  if (attempts < 0 || attempts > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(detail::store_failure(kArea, "attempts_out_of_range"));
  }
  return static_cast<std::uint32_t>(attempts);
}

Result<std::string> recipient_outcomes_to_json(const std::vector<RecipientOutcome>& outcomes) {
  detail::JsonWriter out;
  write_outcomes(out, outcomes);
  auto text = std::move(out).finish();
  if (!text) return std::unexpected(detail::json_encode_failed(kArea, text.error()));
  return std::move(*text);
}

Result<StoredRecipients> decode_stored_recipients_json(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(detail::json_decode_failed(kArea, value.error()));
  if (auto with_draft = read_with_draft(*value)) return std::move(*with_draft);
  auto bare = read_outcome_list(*value);
  if (!bare) return std::unexpected(detail::json_decode_failed(kArea, bare.error()));
  return StoredRecipients{std::move(*bare), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

OutboxStatus derive_outbox_status(const std::vector<RecipientOutcome>& outcomes, OutboxStatus current) {
  if (outcomes.empty()) return current;
  std::size_t accepted = 0;
  std::size_t permanent = 0;
  for (const auto& outcome : outcomes) {
    if (outcome.state == RecipientState::Accepted) ++accepted;
    if (outcome.state == RecipientState::PermanentFailure) ++permanent;
  }
  if (accepted == outcomes.size()) return OutboxStatus::Accepted;
  if (accepted > 0) return OutboxStatus::PartiallyAccepted;
  if (permanent == outcomes.size()) return OutboxStatus::Failed;
  return OutboxStatus::Queued;
}

Result<OutboxEntry> get_outbox_entry(const OutboxStore& store, const Uuid& id) { return read_entry(store, id); }

Result<Uuid> enqueue_outbox_message(const OutboxStore& store, const OutboxEntry& entry, std::string_view raw_message) {
  // The raw message is stored as text. The builder writes only UTF-8 text
  // parts and Base64 binary parts, so anything else is refused here rather
  // than changed on its way into the row.
  if (!is_valid_utf8(raw_message)) return std::unexpected(detail::store_failure(kArea, "raw_message_not_utf8"));
  const std::string id_text = entry.id.to_string();
  const std::string account_text = entry.account_id.to_string();
  const std::string message_text = entry.message_id.to_string();

  LockedConnection conn = store.db->lock();
  sqlite3* db = conn.get();
  if (auto begun = exec_single(db, "BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(logged("transaction_failed", begun.error().text));
  }
  auto fail = [db](MailError error) -> Result<Uuid> {
    rollback_if_open(db);
    return std::unexpected(std::move(error));
  };

  {
    auto stmt = Statement::prepare(db, "SELECT id FROM outbox WHERE account_id = ?1 AND message_id = ?2");
    if (!stmt) return fail(logged("lookup_failed", stmt.error().text));
    if (auto b = stmt->bind_text(1, account_text); !b) return fail(logged("lookup_failed", b.error().text));
    if (auto b = stmt->bind_text(2, message_text); !b) return fail(logged("lookup_failed", b.error().text));
    auto row = stmt->step();
    if (!row) return fail(logged("lookup_failed", row.error().text));
    if (*row) {
      auto text = stmt->column_text(0);
      if (!text) return fail(logged("lookup_failed", text.error().text));
      auto existing = parse_uuid(*text);
      if (!existing) return fail(outbox_id_unparseable());
      log::info(detail::kTargetOutbox, "store.outbox.enqueue_deduplicated", {{"outbox", existing->to_string()}});
      rollback_if_open(db);
      return *existing;
    }
  }

  auto sealed = seal_columns(store, entry);
  if (!sealed) return fail(sealed.error());
  auto stmt = Statement::prepare(
      db,
      "INSERT INTO outbox (id, account_id, message_id, status, recipients_sealed, attempts, next_attempt_at, "
      "last_error_sealed, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!stmt) return fail(logged("insert_failed", stmt.error().text));
  const SqlResult<void> binds[] = {
      stmt->bind_text(1, id_text),
      stmt->bind_text(2, account_text),
      stmt->bind_text(3, message_text),
      stmt->bind_text(4, outbox_status_name(entry.status)),
      stmt->bind_blob_text(5, sealed->recipients),
      stmt->bind_int64(6, entry.attempts),
      stmt->bind_optional_int64(7, entry.next_attempt_at),
      stmt->bind_optional_blob_text(8, sealed->last_error),
      stmt->bind_int64(9, entry.created_at),
      stmt->bind_int64(10, entry.updated_at),
  };
  for (const auto& b : binds) {
    if (!b) return fail(logged("insert_failed", b.error().text));
  }
  if (auto ran = stmt->run(); !ran) return fail(logged("insert_failed", ran.error().text));
  if (auto stored = insert_message(db, store, entry.id, raw_message); !stored) return fail(stored.error());
  // The message of a send that holds its row is withdrawn and wiped once the
  // send is done: copied into the file before that, it would be written there
  // twice.
  if (detail::Checkpointer* checkpoints = conn.checkpointer();
      checkpoints != nullptr && entry.status == OutboxStatus::Sending) {
    checkpoints->hold_back_until(std::chrono::steady_clock::now() + kHeldMessageSeconds);
  }
  if (auto committed = exec_single(db, "COMMIT"); !committed) {
    return fail(logged("commit_failed", committed.error().text));
  }
  return entry.id;
}

namespace {

// Whether a claim-checked write found its claim.
enum class Claim { Held, Lost, Missing };

// What a write under a claim does with the row it read.
enum class RowChange { Write, Remove };

// The entry written back over its row: every column a send changes. The
// message is in its own table and is not touched.
Result<void> write_row(sqlite3* db, const OutboxStore& store, const OutboxEntry& entry, std::string_view word) {
  auto sealed = seal_columns(store, entry);
  if (!sealed) return std::unexpected(sealed.error());
  auto stmt = Statement::prepare(db,
                                 "UPDATE outbox SET status = ?1, recipients_sealed = ?2, attempts = ?3, "
                                 "next_attempt_at = ?4, last_error_sealed = ?5, updated_at = ?6 WHERE id = ?7");
  if (!stmt) return std::unexpected(logged(word, stmt.error().text));
  const SqlResult<void> binds[] = {stmt->bind_text(1, outbox_status_name(entry.status)),
                                   stmt->bind_blob_text(2, sealed->recipients),
                                   stmt->bind_int64(3, entry.attempts),
                                   stmt->bind_optional_int64(4, entry.next_attempt_at),
                                   stmt->bind_optional_blob_text(5, sealed->last_error),
                                   stmt->bind_int64(6, entry.updated_at),
                                   stmt->bind_text(7, entry.id.to_string())};
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged(word, b.error().text));
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(logged(word, ran.error().text));
  return {};
}

// One write to row `id` in one immediate transaction: the row is read and
// decoded, checked against the claim (the row "Sending" with `attempts`; none
// takes the row in any state), handed to `change`, which edits the entry and
// says whether it is written back or removed, and committed. A lost claim or
// a missing row changes nothing. `word` names the write's failures.
template <class Change>
Result<Claim> change_claimed_row(const OutboxStore& store, const Uuid& id, std::optional<std::uint32_t> attempts,
                                 std::string_view word, Change&& change) {
  LockedConnection conn = store.db->lock();
  sqlite3* db = conn.get();
  if (auto begun = exec_single(db, "BEGIN IMMEDIATE"); !begun) return std::unexpected(logged(word, begun.error().text));
  auto fail = [db](MailError error) -> Result<Claim> {
    rollback_if_open(db);
    return std::unexpected(std::move(error));
  };
  OutboxRow raw;
  {
    std::string sql = "SELECT ";
    sql += kOutboxColumns;
    sql += " FROM outbox WHERE id = ?1";
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return fail(logged(word, stmt.error().text));
    if (auto b = stmt->bind_text(1, id.to_string()); !b) return fail(logged(word, b.error().text));
    auto row = stmt->step();
    if (!row) return fail(logged(word, row.error().text));
    if (!*row) {
      rollback_if_open(db);
      return Claim::Missing;
    }
    auto read = read_outbox_row(*stmt);
    if (!read) return fail(logged(word, read.error().text));
    raw = std::move(*read);
  }
  if (attempts && (raw.status != outbox_status_name(OutboxStatus::Sending) || raw.attempts != *attempts)) {
    rollback_if_open(db);
    return Claim::Lost;
  }
  auto entry = decode_outbox_row(store, raw);
  if (!entry) return fail(entry.error());
  const Result<RowChange> changed = change(*entry);
  if (!changed) return fail(changed.error());
  if (*changed == RowChange::Remove ? g_fail_row_deletes.load() : g_fail_row_updates.load()) {
    return fail(logged(word, kDiskFull));
  }
  if (*changed == RowChange::Remove) {
    // The message goes with its row (ON DELETE CASCADE).
    auto stmt = Statement::prepare(db, "DELETE FROM outbox WHERE id = ?1");
    if (!stmt) return fail(logged(word, stmt.error().text));
    if (auto b = stmt->bind_text(1, id.to_string()); !b) return fail(logged(word, b.error().text));
    if (auto ran = stmt->run(); !ran) return fail(logged(word, ran.error().text));
  } else if (auto written = write_row(db, store, *entry, word); !written) {
    return fail(written.error());
  }
  // The store's commits are synced (synchronous FULL): the write is on disk
  // before the caller goes on.
  if (auto committed = exec_single(db, "COMMIT"); !committed) return fail(logged(word, committed.error().text));
  // The attempt is over: the log is copied again.
  if (detail::Checkpointer* checkpoints = conn.checkpointer();
      checkpoints != nullptr && (*changed == RowChange::Remove || entry->status != OutboxStatus::Sending)) {
    checkpoints->release_hold();
  }
  return Claim::Held;
}

// The answer of release, withdraw and the failure writes: false for a lost
// claim, `outbox_not_found` for a missing row.
Result<bool> claim_answer(const Result<Claim>& claim) {
  if (!claim) return std::unexpected(claim.error());
  if (*claim == Claim::Missing) return std::unexpected(outbox_not_found());
  return *claim == Claim::Held;
}

Result<bool> write_failure(const OutboxStore& store, const Uuid& id, std::uint32_t attempts, const MailError& error,
                           std::optional<std::int64_t> next_attempt_at, bool counted, std::int64_t now) {
  return claim_answer(change_claimed_row(store, id, attempts, "failure_failed", [&](OutboxEntry& entry) {
    entry.status = next_attempt_at ? OutboxStatus::Queued : OutboxStatus::Failed;
    entry.last_error = error;
    entry.next_attempt_at = next_attempt_at;
    entry.updated_at = now;
    if (!counted && entry.attempts > 0) --entry.attempts;
    return Result<RowChange>(RowChange::Write);
  }));
}

}  // namespace

Result<bool> record_outbox_failure(const OutboxStore& store, const Uuid& id, std::uint32_t attempts,
                                   const MailError& error, std::optional<std::int64_t> next_attempt_at,
                                   std::int64_t now) {
  return write_failure(store, id, attempts, error, next_attempt_at, true, now);
}

Result<bool> record_outbox_uncounted_failure(const OutboxStore& store, const Uuid& id, std::uint32_t attempts,
                                             const MailError& error, std::int64_t next_attempt_at, std::int64_t now) {
  return write_failure(store, id, attempts, error, next_attempt_at, false, now);
}

Result<bool> release_outbox_claim(const OutboxStore& store, const Uuid& id, std::uint32_t attempts, std::int64_t now) {
  return claim_answer(change_claimed_row(store, id, attempts, "release_failed", [&](OutboxEntry& entry) {
    entry.status = OutboxStatus::Queued;
    entry.submission = std::nullopt;
    entry.next_attempt_at = std::nullopt;
    entry.updated_at = now;
    return Result<RowChange>(RowChange::Write);
  }));
}

Result<bool> withdraw_outbox_entry(const OutboxStore& store, const Uuid& id, std::uint32_t attempts) {
  return claim_answer(change_claimed_row(store, id, attempts, "withdraw_failed",
                                         [](OutboxEntry&) { return Result<RowChange>(RowChange::Remove); }));
}

namespace {

bool is_open(const RecipientOutcome& outcome) {
  return outcome.state == RecipientState::Pending || outcome.state == RecipientState::TemporaryFailure;
}

// How an outcome write treats the row's next attempt time and its step.
enum class OutcomeWrite {
  KeepTime,      // the stored time kept while the row is not finished
  Schedule,      // `retry_at` while a recipient is open, none otherwise
  SentCopyOwed,  // delivered: the step stays data_accepted, `retry_at` is when the copy is tried again
};

// The merge and the status. With `attempts` the write holds only under the
// claim (the row "Sending" with that count) and answers none when it was lost.
Result<std::optional<OutboxStatus>> write_outcome(const OutboxStore& store, const Uuid& id,
                                                  std::optional<std::uint32_t> attempts,
                                                  const std::vector<RecipientOutcome>& outcomes, OutcomeWrite mode,
                                                  std::optional<std::int64_t> retry_at, std::int64_t now) {
  OutboxStatus status = OutboxStatus::Queued;
  auto claim = change_claimed_row(store, id, attempts, "outcome_failed", [&](OutboxEntry& entry) {
    // Recipients settled by an earlier attempt keep their outcome, and the
    // replaced draft stays known so that a later success can still remove it;
    // the attempt is over, so its step is cleared unless the Sent copy is owed.
    const bool owed = mode == OutcomeWrite::SentCopyOwed;
    entry.recipients = merge_outcomes(std::move(entry.recipients), outcomes);
    entry.submission = owed ? std::optional<SubmissionStep>(SubmissionStep::DataAccepted) : std::nullopt;
    status = derive_outbox_status(entry.recipients, entry.status);
    // A delivered row is never left "Sending" for the recovery to judge again.
    if (owed && status == OutboxStatus::Sending) status = OutboxStatus::Accepted;
    const bool finished =
        status == OutboxStatus::Accepted || status == OutboxStatus::Failed || status == OutboxStatus::Cancelled;
    if (finished) entry.next_attempt_at = std::nullopt;
    if (mode == OutcomeWrite::Schedule) {
      const bool any_open = std::any_of(entry.recipients.begin(), entry.recipients.end(), is_open);
      entry.next_attempt_at = any_open && !finished ? retry_at : std::nullopt;
    } else if (owed) {
      entry.next_attempt_at = retry_at;
    }
    entry.status = status;
    entry.updated_at = now;
    return Result<RowChange>(RowChange::Write);
  });
  if (!claim) return std::unexpected(claim.error());
  if (*claim == Claim::Missing) return std::unexpected(outbox_not_found());
  if (*claim == Claim::Lost) return std::optional<OutboxStatus>{};
  return std::optional<OutboxStatus>{status};
}

}  // namespace

Result<OutboxStatus> record_outbox_outcome(const OutboxStore& store, const Uuid& id,
                                           const std::vector<RecipientOutcome>& outcomes, std::int64_t now) {
  auto status = write_outcome(store, id, std::nullopt, outcomes, OutcomeWrite::KeepTime, std::nullopt, now);
  if (!status) return std::unexpected(status.error());
  return **status;
}

Result<std::optional<OutboxStatus>> record_outbox_attempt_outcome(const OutboxStore& store, const Uuid& id,
                                                                  std::uint32_t attempts,
                                                                  const std::vector<RecipientOutcome>& outcomes,
                                                                  std::optional<std::int64_t> retry_at,
                                                                  std::int64_t now) {
  return write_outcome(store, id, attempts, outcomes, OutcomeWrite::Schedule, retry_at, now);
}

Result<std::optional<OutboxStatus>> record_outbox_sent_copy_owed(const OutboxStore& store, const Uuid& id,
                                                                 std::uint32_t attempts,
                                                                 const std::vector<RecipientOutcome>& outcomes,
                                                                 std::int64_t retry_at, std::int64_t now) {
  return write_outcome(store, id, attempts, outcomes, OutcomeWrite::SentCopyOwed, retry_at, now);
}

Result<std::vector<OutboxEntry>> list_outbox_entries(const OutboxStore& store, const Uuid& account_id) {
  std::vector<OutboxRow> rows;
  {
    LockedConnection conn = store.db->lock();
    std::string sql = "SELECT ";
    sql += kOutboxColumns;
    sql += " FROM outbox WHERE account_id = ?1 ORDER BY created_at, rowid";
    auto stmt = Statement::prepare(conn.get(), sql);
    if (!stmt) return std::unexpected(logged("prepare_failed", stmt.error().text));
    if (auto b = stmt->bind_text(1, account_id.to_string()); !b) {
      return std::unexpected(logged("query_failed", b.error().text));
    }
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(logged("row_failed", row.error().text));
      if (!*row) break;
      auto read = read_outbox_row(*stmt);
      if (!read) return std::unexpected(logged("row_failed", read.error().text));
      rows.push_back(std::move(*read));
    }
  }
  std::vector<OutboxEntry> entries;
  entries.reserve(rows.size());
  for (const auto& row : rows) {
    auto entry = decode_outbox_row(store, row);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<bool> refresh_outbox_claim(const OutboxStore& store, const Uuid& id, std::uint32_t attempts, std::int64_t now) {
  return claim_answer(change_claimed_row(store, id, attempts, "refresh_failed", [&](OutboxEntry& entry) {
    entry.updated_at = now;
    return Result<RowChange>(RowChange::Write);
  }));
}

Result<bool> record_outbox_submission_step(const OutboxStore& store, const Uuid& id, std::uint32_t attempts,
                                           SubmissionStep step, const std::vector<RecipientOutcome>& outcomes,
                                           std::int64_t now) {
  auto claim = change_claimed_row(store, id, attempts, "step_failed", [&](OutboxEntry& entry) {
    entry.recipients = merge_outcomes(std::move(entry.recipients), outcomes);
    entry.submission = step;
    entry.updated_at = now;
    return Result<RowChange>(RowChange::Write);
  });
  if (!claim) return std::unexpected(claim.error());
  // A row that is gone is a claim lost as well: the send stops.
  return *claim == Claim::Held;
}

Result<std::vector<StalledOutboxSend>> recover_stalled_outbox_sends(const OutboxStore& store, std::int64_t stale_before,
                                                                    std::int64_t now, const MailError& given_up) {
  auto error_json = encode_mail_error_json(kArea, given_up);
  if (!error_json) return std::unexpected(error_json.error());

  LockedConnection conn = store.db->lock();
  sqlite3* db = conn.get();
  if (auto begun = exec_single(db, "BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(logged("recover_failed", begun.error().text));
  }
  auto fail = [db](MailError error) -> Result<std::vector<StalledOutboxSend>> {
    rollback_if_open(db);
    return std::unexpected(std::move(error));
  };
  struct Hanging {
    std::string id;
    std::string account_id;
    std::string recipients_sealed;
  };
  std::vector<Hanging> hanging;
  {
    auto stmt = Statement::prepare(
        db, "SELECT id, account_id, recipients_sealed FROM outbox WHERE status = ?1 AND updated_at <= ?2");
    if (!stmt) return fail(logged("recover_failed", stmt.error().text));
    const SqlResult<void> binds[] = {stmt->bind_text(1, outbox_status_name(OutboxStatus::Sending)),
                                     stmt->bind_int64(2, stale_before)};
    for (const auto& b : binds) {
      if (!b) return fail(logged("recover_failed", b.error().text));
    }
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(logged("recover_failed", row.error().text));
      if (!*row) break;
      auto id = stmt->column_text(0);
      if (!id) return fail(logged("recover_failed", id.error().text));
      auto account = stmt->column_text(1);
      if (!account) return fail(logged("recover_failed", account.error().text));
      auto sealed = stmt->column_blob(2);
      if (!sealed) return fail(logged("recover_failed", sealed.error().text));
      hanging.push_back(Hanging{std::string(*id), std::string(*account), std::move(*sealed)});
    }
  }

  std::vector<StalledOutboxSend> recovered;
  for (const auto& row : hanging) {
    auto id = parse_uuid(row.id);
    if (!id) return fail(outbox_id_unparseable());
    auto account = parse_uuid(row.account_id);
    if (!account) return fail(detail::store_failure(kArea, "account_id_unparseable"));
    const std::optional<SubmissionStep> step = stored_step(store, *id, row.recipients_sealed);
    // Delivered, or the whole message with the server: its account's drain
    // finishes it, never a second submission.
    if (step == SubmissionStep::DataAccepted || step == SubmissionStep::DataEnded) continue;
    std::optional<Statement> update;
    if (step == SubmissionStep::BeforeData || step == SubmissionStep::DataOpen) {
      // The end of the data was never written, so the server discarded what
      // it had: it waits for the next attempt.
      auto stmt = Statement::prepare(db, "UPDATE outbox SET status = ?1, updated_at = ?2 WHERE id = ?3");
      if (!stmt) return fail(logged("recover_failed", stmt.error().text));
      const SqlResult<void> binds[] = {stmt->bind_text(1, outbox_status_name(OutboxStatus::Queued)),
                                       stmt->bind_int64(2, now), stmt->bind_text(3, row.id)};
      for (const auto& b : binds) {
        if (!b) return fail(logged("recover_failed", b.error().text));
      }
      update.emplace(std::move(*stmt));
    } else {
      auto sealed = sealer(store).seal(*id, kLastErrorField, *error_json);
      if (!sealed) return fail(sealed.error());
      auto stmt = Statement::prepare(
          db, "UPDATE outbox SET status = ?1, last_error_sealed = ?2, updated_at = ?3 WHERE id = ?4");
      if (!stmt) return fail(logged("recover_failed", stmt.error().text));
      const SqlResult<void> binds[] = {stmt->bind_text(1, outbox_status_name(OutboxStatus::Failed)),
                                       stmt->bind_blob_text(2, *sealed), stmt->bind_int64(3, now),
                                       stmt->bind_text(4, row.id)};
      for (const auto& b : binds) {
        if (!b) return fail(logged("recover_failed", b.error().text));
      }
      update.emplace(std::move(*stmt));
      recovered.push_back(StalledOutboxSend{*id, *account});
    }
    if (auto ran = update->run(); !ran) return fail(logged("recover_failed", ran.error().text));
  }
  if (auto committed = exec_single(db, "COMMIT"); !committed) {
    return fail(logged("recover_failed", committed.error().text));
  }
  return recovered;
}

Result<std::optional<ClaimedOutboxEntry>> claim_delivered_outbox_entry(const OutboxStore& store, const Uuid& account_id,
                                                                       std::int64_t stale_before, std::int64_t now) {
  OutboxRow raw;
  Result<std::string> message;
  std::optional<Uuid> found;
  {
    LockedConnection conn = store.db->lock();
    sqlite3* db = conn.get();
    if (auto begun = exec_single(db, "BEGIN IMMEDIATE"); !begun) {
      return std::unexpected(logged("claim_transaction_failed", begun.error().text));
    }
    auto fail = [db](MailError error) -> Result<std::optional<ClaimedOutboxEntry>> {
      rollback_if_open(db);
      return std::unexpected(std::move(error));
    };
    std::string sql = "SELECT ";
    sql += kOutboxColumns;
    sql += " FROM outbox WHERE account_id = ?1 AND ((status = ?2 AND updated_at <= ?3) OR ";
    sql += kOwedSentCopies;
    sql += ") ORDER BY updated_at, rowid";
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return fail(logged("claim_select_failed", stmt.error().text));
    const SqlResult<void> binds[] = {stmt->bind_text(1, account_id.to_string()),
                                     stmt->bind_text(2, outbox_status_name(OutboxStatus::Sending)),
                                     stmt->bind_int64(3, stale_before),
                                     stmt->bind_text(4, outbox_status_name(OutboxStatus::Accepted)),
                                     stmt->bind_text(5, outbox_status_name(OutboxStatus::PartiallyAccepted)),
                                     stmt->bind_int64(6, now)};
    for (const auto& b : binds) {
      if (!b) return fail(logged("claim_select_failed", b.error().text));
    }
    while (!found) {
      auto row = stmt->step();
      if (!row) return fail(logged("claim_select_failed", row.error().text));
      if (!*row) break;
      auto read = read_outbox_row(*stmt);
      if (!read) return fail(logged("claim_select_failed", read.error().text));
      auto id = parse_uuid(read->id);
      if (!id) continue;
      const std::optional<SubmissionStep> step = stored_step(store, *id, read->recipients_sealed);
      // The end of the data written counts only for a hanging send: a row
      // queued again after a cut keeps its step until it is claimed.
      const bool ended = step == SubmissionStep::DataEnded && read->status == outbox_status_name(OutboxStatus::Sending);
      if (step != SubmissionStep::DataAccepted && !ended) continue;
      raw = std::move(*read);
      found = *id;
    }
    stmt->reset();
    if (!found) {
      rollback_if_open(db);
      return std::optional<ClaimedOutboxEntry>{};
    }
    auto read = read_message(db, store, *found);
    if (!read) return fail(read.error());
    message = std::move(*read);
    auto update = Statement::prepare(db, "UPDATE outbox SET status = ?3, updated_at = ?1 WHERE id = ?2");
    if (!update) return fail(logged("claim_update_failed", update.error().text));
    const SqlResult<void> update_binds[] = {update->bind_int64(1, now), update->bind_text(2, raw.id),
                                            update->bind_text(3, outbox_status_name(OutboxStatus::Sending))};
    for (const auto& b : update_binds) {
      if (!b) return fail(logged("claim_update_failed", b.error().text));
    }
    if (auto ran = update->run(); !ran) return fail(logged("claim_update_failed", ran.error().text));
    if (auto committed = exec_single(db, "COMMIT"); !committed) {
      return fail(logged("claim_commit_failed", committed.error().text));
    }
  }
  if (!message) return std::unexpected(message.error());
  const bool settled = raw.status != outbox_status_name(OutboxStatus::Sending);
  raw.status = outbox_status_name(OutboxStatus::Sending);
  raw.updated_at = now;
  auto entry = decode_outbox_row(store, raw);
  if (!entry) return std::unexpected(entry.error());
  return std::optional<ClaimedOutboxEntry>{ClaimedOutboxEntry{std::move(*entry), std::move(*message), settled}};
}

Result<std::optional<ClaimedOutboxEntry>> claim_next_outbox_entry(const OutboxStore& store, const Uuid& account_id,
                                                                  std::int64_t now) {
  OutboxRow raw;
  Result<std::string> message;
  std::uint32_t attempts = 0;
  {
    LockedConnection conn = store.db->lock();
    sqlite3* db = conn.get();
    if (auto begun = exec_single(db, "BEGIN IMMEDIATE"); !begun) {
      return std::unexpected(logged("claim_transaction_failed", begun.error().text));
    }
    auto fail = [db](MailError error) -> Result<std::optional<ClaimedOutboxEntry>> {
      rollback_if_open(db);
      return std::unexpected(std::move(error));
    };
    std::string sql = "SELECT ";
    sql += kOutboxColumns;
    sql += " FROM outbox WHERE ";
    sql += kDueRows;
    // Rows of one second go in the order they were queued (the rowid grows
    // with every insert; only a send's own newest row is ever withdrawn).
    sql += " ORDER BY next_attempt_at IS NOT NULL, next_attempt_at, created_at, rowid";
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return fail(logged("claim_select_failed", stmt.error().text));
    if (auto bound = bind_due_rows(*stmt, account_id, now); !bound) {
      return fail(logged("claim_select_failed", bound.error().text));
    }
    // A delivered row that owes its Sent copy is finished by
    // claim_delivered_outbox_entry first: a submission claim would lose the debt.
    bool found = false;
    while (!found) {
      auto row = stmt->step();
      if (!row) return fail(logged("claim_select_failed", row.error().text));
      if (!*row) {
        stmt->reset();
        rollback_if_open(db);
        return std::optional<ClaimedOutboxEntry>{};
      }
      auto read = read_outbox_row(*stmt);
      if (!read) return fail(logged("claim_select_failed", read.error().text));
      auto read_id = parse_uuid(read->id);
      if (read_id && stored_step(store, *read_id, read->recipients_sealed) == SubmissionStep::DataAccepted) continue;
      raw = std::move(*read);
      found = true;
    }
    stmt->reset();
    auto counted = outbox_attempts_to_u32(raw.attempts);
    if (!counted) return fail(counted.error());
    attempts = *counted == std::numeric_limits<std::uint32_t>::max() ? *counted : *counted + 1;

    // The claim also records that the submission has not reached the data.
    auto claimed_id = parse_uuid(raw.id);
    if (!claimed_id) return fail(outbox_id_unparseable());
    auto read = read_message(db, store, *claimed_id);
    if (!read) return fail(read.error());
    message = std::move(*read);
    auto before_data = reseal_with_step(store, *claimed_id, raw.recipients_sealed, SubmissionStep::BeforeData, {});
    if (!before_data) return fail(before_data.error());
    raw.recipients_sealed = std::move(*before_data);
    auto update = Statement::prepare(
        db, "UPDATE outbox SET status = ?1, attempts = ?2, updated_at = ?3, recipients_sealed = ?5 WHERE id = ?4");
    if (!update) return fail(logged("claim_update_failed", update.error().text));
    const SqlResult<void> update_binds[] = {
        update->bind_text(1, outbox_status_name(OutboxStatus::Sending)), update->bind_int64(2, attempts),
        update->bind_int64(3, now), update->bind_text(4, raw.id), update->bind_blob_text(5, raw.recipients_sealed)};
    for (const auto& b : update_binds) {
      if (!b) return fail(logged("claim_update_failed", b.error().text));
    }
    if (auto ran = update->run(); !ran) return fail(logged("claim_update_failed", ran.error().text));
    if (auto committed = exec_single(db, "COMMIT"); !committed) {
      return fail(logged("claim_commit_failed", committed.error().text));
    }
  }
  auto id = parse_uuid(raw.id);
  if (!id) return std::unexpected(outbox_id_unparseable());
  if (!message) return std::unexpected(message.error());
  raw.status = outbox_status_name(OutboxStatus::Sending);
  raw.attempts = attempts;
  raw.updated_at = now;
  auto entry = decode_outbox_row(store, raw);
  if (!entry) return std::unexpected(entry.error());
  return std::optional<ClaimedOutboxEntry>{ClaimedOutboxEntry{std::move(*entry), std::move(*message), false}};
}

Result<bool> has_stalled_outbox_send(const OutboxStore& store, const Uuid& account_id, std::int64_t stale_before) {
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(
      conn.get(), "SELECT 1 FROM outbox WHERE account_id = ?1 AND status = ?2 AND updated_at <= ?3 LIMIT 1");
  if (!stmt) return std::unexpected(logged("due_check_failed", stmt.error().text));
  const SqlResult<void> binds[] = {stmt->bind_text(1, account_id.to_string()),
                                   stmt->bind_text(2, outbox_status_name(OutboxStatus::Sending)),
                                   stmt->bind_int64(3, stale_before)};
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("due_check_failed", b.error().text));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(logged("due_check_failed", row.error().text));
  return *row;
}

Result<bool> has_due_outbox_entry(const OutboxStore& store, const Uuid& account_id, std::int64_t now) {
  LockedConnection conn = store.db->lock();
  // A due row, or a delivered one whose Sent copy is due again (?6 is the
  // Accepted status; a partly accepted one is among the due rows).
  std::string sql = "SELECT 1 FROM outbox WHERE (";
  sql += kDueRows;
  sql += ") OR (account_id = ?1 AND status = ?6 AND next_attempt_at IS NOT NULL AND next_attempt_at <= ?4) LIMIT 1";
  auto stmt = Statement::prepare(conn.get(), sql);
  if (!stmt) return std::unexpected(logged("due_check_failed", stmt.error().text));
  if (auto bound = bind_due_rows(*stmt, account_id, now); !bound) {
    return std::unexpected(logged("due_check_failed", bound.error().text));
  }
  if (auto bound = stmt->bind_text(6, outbox_status_name(OutboxStatus::Accepted)); !bound) {
    return std::unexpected(logged("due_check_failed", bound.error().text));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(logged("due_check_failed", row.error().text));
  return *row;
}

}  // namespace larkspine::mail::store
