/*
 * Reads message rows back from the database and turns them into full records. Each read holds the
 * connection lock while it prepares a SELECT over the shared column list, binds its parameters and
 * steps. A row passes through two stages: read_message_row copies the columns with their storage
 * classes checked, then decode_message_row opens the sealed fields, parses the ids and checks the
 * ranges. The reads that go through collect_message_rows leave out a row that fails either stage,
 * while get_message returns the failure to its caller.
 */
#include <limits>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/store/messages.hpp"
#include "messages/internal.hpp"
#include "sql/sealing.hpp"
#include "sql/statement.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

using namespace detail;

// The 23 columns of every message read, in this order.
constexpr std::string_view kMessageColumns =
    "id, account_id, mailbox_id, remote_uid, message_id_header_sealed, thread_id, subject_sealed, sender_sealed, "
    "recipients_sealed, reply_to_sealed, references_sealed, in_reply_to_sealed, date_received, date_sent, "
    "flags_sealed, size_bytes, body_state, body_sealed, has_attachments, remote_revision, created_at, updated_at, "
    "deleted_at";

// One message row as read, with strict storage classes.
struct RawMessageRow {
  // The fields follow the order of kMessageColumns. Names ending in _sealed hold bytes that still
  // have to be opened; an optional field is a column that may be null.
  std::string id;
  std::string account_id;
  std::string mailbox_id;
  std::optional<std::int64_t> remote_uid;
  std::optional<std::string> message_id_header_sealed;
  std::string thread_id;
  std::optional<std::string> subject_sealed;
  std::optional<std::string> sender_sealed;
  std::string recipients_sealed;
  std::optional<std::string> reply_to_sealed;
  std::optional<std::string> references_sealed;
  std::optional<std::string> in_reply_to_sealed;
  std::int64_t date_received = 0;
  std::optional<std::int64_t> date_sent;
  std::string flags_sealed;
  std::int64_t size_bytes = 0;
  std::string body_state;
  std::optional<std::string> body_sealed;
  std::int64_t has_attachments = 0;
  std::optional<std::int64_t> remote_revision;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;
};

MailError logged(std::string_view word, std::string_view underlying) {
  return logged_store_failure(kTargetMessages, kMessagesArea, word, underlying);
}

// The tail must begin with a space, because it is appended directly to the last column name.
std::string select_messages(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += kMessageColumns;
  sql += tail;
  return sql;
}

// Carries a sentence for the user as well as the diagnostic code. It is returned without being
// logged, since a missing row is not a database failure.
MailError not_found() {
  return with_message(with_diagnostic(new_mail_error(MailErrorKind::MailboxStateInvalid), "store.messages.not_found"),
                      "This message is no longer in the local database.");
}

// Column indexes start at 0 and follow kMessageColumns, whereas bind parameters start at 1. Adding
// or moving a column means changing the list, the struct and these indexes together.
SqlResult<RawMessageRow> read_message_row(const Statement& row) {
  RowReader read(row);
  RawMessageRow raw;
  raw.id = read.text(0);
  raw.account_id = read.text(1);
  raw.mailbox_id = read.text(2);
  raw.remote_uid = read.optional_int64(3);
  raw.message_id_header_sealed = read.optional_blob(4);
  raw.thread_id = read.text(5);
  raw.subject_sealed = read.optional_blob(6);
  raw.sender_sealed = read.optional_blob(7);
  raw.recipients_sealed = read.blob(8);
  raw.reply_to_sealed = read.optional_blob(9);
  raw.references_sealed = read.optional_blob(10);
  raw.in_reply_to_sealed = read.optional_blob(11);
  raw.date_received = read.int64(12);
  raw.date_sent = read.optional_int64(13);
  raw.flags_sealed = read.blob(14);
  raw.size_bytes = read.int64(15);
  raw.body_state = read.text(16);
  raw.body_sealed = read.optional_blob(17);
  raw.has_attachments = read.int64(18);
  raw.remote_revision = read.optional_int64(19);
  raw.created_at = read.int64(20);
  raw.updated_at = read.int64(21);
  raw.deleted_at = read.optional_int64(22);
  // The reads above are not checked one by one; a column that could not be read as asked is
  // reported here, for the row as a whole.
  return std::move(read).finish(std::move(raw));
}

// Opens, parses and range-checks one raw row. The first failure ends it, so a record is returned
// complete or not at all, and the error code names the first thing that went wrong.
Result<MessageRecord> decode_message_row(const MessagesStore& store, const RawMessageRow& row) {
  const FieldSealer fields = message_fields(store);
  MessageRecord record;
  // The id has to come first: every sealed field below is opened under it, together with the
  // field's label. The upsert seals with the id of the row it writes, so the two match.
  auto id = parse_uuid(row.id);
  if (!id) return std::unexpected(store_failure(kMessagesArea, "id_unparseable"));
  record.id = *id;

  // Recipients and flags are required columns, so they are opened without a null check.
  auto recipients_text = fields.open(record.id, kRecipientsField, row.recipients_sealed);
  if (!recipients_text) return std::unexpected(recipients_text.error());
  auto recipients = decode_sealed_recipients_json(*recipients_text);
  if (!recipients) return std::unexpected(recipients.error());
  record.recipients = std::move(*recipients);

  if (row.sender_sealed) {
    auto text = fields.open(record.id, kSenderField, *row.sender_sealed);
    if (!text) return std::unexpected(text.error());
    auto sender = decode_mailbox_address_json(kMessagesArea, *text);
    if (!sender) return std::unexpected(sender.error());
    record.sender = std::move(*sender);
  }
  // The upsert seals a reply-to list even when it is empty. A null column therefore is not an
  // empty list that was written there; it leaves the record's field at its default.
  if (row.reply_to_sealed) {
    auto text = fields.open(record.id, kReplyToField, *row.reply_to_sealed);
    if (!text) return std::unexpected(text.error());
    auto reply_to = decode_address_list_json(*text);
    if (!reply_to) return std::unexpected(reply_to.error());
    record.reply_to = std::move(*reply_to);
  }
  if (row.references_sealed) {
    auto text = fields.open(record.id, kReferencesField, *row.references_sealed);
    if (!text) return std::unexpected(text.error());
    auto references = decode_string_list_json(kMessagesArea, *text);
    if (!references) return std::unexpected(references.error());
    record.references = std::move(*references);
  }
  // A null body is a normal case: the upsert writes one when the record has no body, for example
  // when only the headers are known.
  if (row.body_sealed) {
    auto text = fields.open(record.id, kBodyField, *row.body_sealed);
    if (!text) return std::unexpected(text.error());
    auto body = decode_message_body_json(*text);
    if (!body) return std::unexpected(body.error());
    record.body = std::move(*body);
  }

  auto account_id = parse_uuid(row.account_id);
  if (!account_id) return std::unexpected(store_failure(kMessagesArea, "account_id_unparseable"));
  record.account_id = *account_id;
  auto mailbox_id = parse_uuid(row.mailbox_id);
  if (!mailbox_id) return std::unexpected(store_failure(kMessagesArea, "mailbox_id_unparseable"));
  record.mailbox_id = *mailbox_id;

  if (row.remote_uid) {
    // Checked before the narrowing cast: 4294967295 is accepted, but 4294967296 would wrap to 0
    // and pass for another UID.
    if (*row.remote_uid < 0 || *row.remote_uid > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return std::unexpected(integer_out_of_range(kTargetMessages, kMessagesArea, "uid_out_of_range", *row.remote_uid));
    }
    record.remote_uid = static_cast<std::uint32_t>(*row.remote_uid);
  }

  // open_optional takes the nullable column as it is, so these plain strings need no branch of
  // their own; the fields above need one because their text is JSON that must be decoded after
  // opening.
  auto message_id = fields.open_optional(record.id, kMessageIdHeaderField, row.message_id_header_sealed);
  if (!message_id) return std::unexpected(message_id.error());
  record.message_id_header = std::move(*message_id);

  auto thread_id = parse_uuid(row.thread_id);
  if (!thread_id) return std::unexpected(store_failure(kMessagesArea, "thread_id_unparseable"));
  record.thread_id = *thread_id;

  auto subject = fields.open_optional(record.id, kSubjectField, row.subject_sealed);
  if (!subject) return std::unexpected(subject.error());
  record.subject = std::move(*subject);
  auto in_reply_to = fields.open_optional(record.id, kInReplyToField, row.in_reply_to_sealed);
  if (!in_reply_to) return std::unexpected(in_reply_to.error());
  record.in_reply_to = std::move(*in_reply_to);

  auto flags_text = fields.open(record.id, kFlagsField, row.flags_sealed);
  if (!flags_text) return std::unexpected(flags_text.error());
  auto flags = decode_flags_json(*flags_text);
  if (!flags) return std::unexpected(flags.error());
  record.flags = std::move(*flags);

  // A negative size must stop here, as the cast would turn -1 into 18446744073709551615.
  if (row.size_bytes < 0) {
    return std::unexpected(integer_out_of_range(kTargetMessages, kMessagesArea, "size_out_of_range", row.size_bytes));
  }
  record.size_bytes = static_cast<std::uint64_t>(row.size_bytes);

  // A name outside the four known states fails the row instead of falling back to a default state.
  auto state = parse_body_state(row.body_state);
  if (!state) return std::unexpected(store_failure(kMessagesArea, "variant_decode_failed"));
  record.body_state = *state;

  // Same rule as for the size, but null is allowed and leaves the revision unset.
  if (row.remote_revision) {
    if (*row.remote_revision < 0) {
      return std::unexpected(
          integer_out_of_range(kTargetMessages, kMessagesArea, "revision_out_of_range", *row.remote_revision));
    }
    record.remote_revision = static_cast<std::uint64_t>(*row.remote_revision);
  }

  record.has_attachments = row.has_attachments != 0;
  record.date_received = row.date_received;
  record.date_sent = row.date_sent;
  record.created_at = row.created_at;
  record.updated_at = row.updated_at;
  record.deleted_at = row.deleted_at;
  return record;
}

// A row left out of a read because it no longer decodes: its id and the
// error's code only, never a field of the message.
void log_skipped_row(std::string_view row_id, const MailError& error) {
  // An error without a diagnostic is logged with an empty code, so the skipped row still leaves a
  // trace.
  log::warn(kTargetMessages, "store.messages.unreadable_row_skipped",
            {{"row", std::string(row_id)}, {"error", error.diagnostic.value_or("")}});
}

// Steps a running statement over the 23 columns to its end, decoding each
// row. A row that no longer decodes is skipped and logged, so that one bad
// row does not hide the others; a failing step still fails the read.
Result<std::vector<MessageRecord>> collect_message_rows(const MessagesStore& store, Statement& stmt) {
  std::vector<MessageRecord> records;
  for (;;) {
    // Three outcomes: an error ends the read and drops the records gathered so far, false means
    // there are no more rows, and true means a row is ready.
    auto more = stmt.step();
    if (!more) return std::unexpected(logged("row_failed", more.error().text));
    if (!*more) break;
    auto raw = read_message_row(stmt);
    if (!raw) {
      // The raw row is not available after a failed read, so the id is fetched straight from
      // column 0. That can fail too, or be null; in both cases the row is logged with an empty id.
      const auto id = stmt.column_optional_text(0);
      log_skipped_row(id && *id ? **id : std::string(), logged("row_failed", raw.error().text));
      continue;
    }
    auto record = decode_message_row(store, *raw);
    if (!record) {
      log_skipped_row(raw->id, record.error());
      continue;
    }
    records.push_back(std::move(*record));
  }
  // Reached only after the last row. The records own their data by now, so nothing still points
  // into the statement.
  stmt.reset();
  return records;
}

}  // namespace

// Newest first, without rows marked deleted. The id breaks ties between equal dates, so that pages
// do not shuffle such messages. LIMIT and OFFSET count database rows, before undecodable ones are
// dropped: with limit 50 and two bad rows the caller gets 48 records, so a short page does not
// prove the end was reached.
Result<std::vector<MessageRecord>> list_by_mailbox(const MessagesStore& store, const Uuid& mailbox_id,
                                                   std::uint32_t limit, std::uint32_t offset) {
  // Declared before the statement, so the statement is destroyed first, while the lock is still
  // held.
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(),
                                 select_messages(" FROM messages WHERE mailbox_id = ?1 AND deleted_at IS NULL ORDER BY "
                                                 "date_received DESC, id LIMIT ?2 OFFSET ?3"));
  if (!stmt) return std::unexpected(logged("prepare_failed", stmt.error().text));
  const SqlResult<void> binds[] = {stmt->bind_text(1, mailbox_id.to_string()), stmt->bind_int64(2, limit),
                                   stmt->bind_int64(3, offset)};
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("query_failed", b.error().text));
  }
  return collect_message_rows(store, *stmt);
}

// Looks only at rows not marked deleted. A match that cannot be decoded is logged and skipped, so
// it comes back as an empty result, not as an error.
Result<std::optional<MessageRecord>> find_by_remote_uid(const MessagesStore& store, const Uuid& mailbox_id,
                                                        std::uint32_t uid) {
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(
      conn.get(), select_messages(" FROM messages WHERE mailbox_id = ?1 AND remote_uid = ?2 AND deleted_at IS NULL"));
  if (!stmt) return std::unexpected(logged("prepare_failed", stmt.error().text));
  const SqlResult<void> binds[] = {stmt->bind_text(1, mailbox_id.to_string()), stmt->bind_int64(2, uid)};
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("query_failed", b.error().text));
  }
  auto records = collect_message_rows(store, *stmt);
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return std::optional<MessageRecord>{};
  return std::optional<MessageRecord>(std::move(records->front()));
}

// Also considers rows marked deleted, with a live row preferred. The first sort key is 0 for live
// rows and 1 for removed ones, and the second puts the latest removal first: deleted_at values of
// 100, null and 250 come out as null, 250, 100.
Result<std::optional<MessageRecord>> find_by_remote_uid_or_removed(const MessagesStore& store, const Uuid& mailbox_id,
                                                                   std::uint32_t uid) {
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(), select_messages(" FROM messages WHERE mailbox_id = ?1 AND remote_uid = ?2 "
                                                             "ORDER BY deleted_at IS NOT NULL, deleted_at DESC"));
  if (!stmt) return std::unexpected(logged("prepare_failed", stmt.error().text));
  const SqlResult<void> binds[] = {stmt->bind_text(1, mailbox_id.to_string()), stmt->bind_int64(2, uid)};
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("query_failed", b.error().text));
  }
  auto records = collect_message_rows(store, *stmt);
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return std::optional<MessageRecord>{};
  // The sort order makes the front record the preferred one among those that decoded.
  return std::optional<MessageRecord>(std::move(records->front()));
}

// Finds a row by its id whether or not it is marked deleted; a caller that cares must look at
// deleted_at. Unlike the other reads, a missing row is an error here, not an empty result.
Result<MessageRecord> get_message(const MessagesStore& store, const Uuid& id) {
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(), select_messages(" FROM messages WHERE id = ?1"));
  if (!stmt) return std::unexpected(logged("get_failed", stmt.error().text));
  if (auto b = stmt->bind_text(1, id.to_string()); !b) return std::unexpected(logged("get_failed", b.error().text));
  auto row = stmt->step();
  if (!row) return std::unexpected(logged("get_failed", row.error().text));
  if (!*row) return std::unexpected(not_found());
  auto raw = read_message_row(*stmt);
  if (!raw) return std::unexpected(logged("get_failed", raw.error().text));
  // There is no other row to protect, so a decoding failure goes to the caller instead of being
  // logged and skipped.
  return decode_message_row(store, *raw);
}

}  // namespace larkspine::mail::store
