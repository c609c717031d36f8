#include "larkspine/mail/store/messages.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "larkspine/mail/core/parallel.hpp"
#include "larkspine/mail/store/search.hpp"
#include "messages/internal.hpp"
#include "search/index.hpp"
#include "search/settings.hpp"
#include "sql/savepoints.hpp"
#include "sql/sealing.hpp"
#include "sql/statement.hpp"
#include "sql/statement_cache.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

using namespace detail;

constexpr std::string_view kUpdateSql =
    "UPDATE messages SET remote_uid = ?1, message_id_header_sealed = ?2, message_id_fp = ?3, thread_id = ?4, "
    "subject_sealed = ?5, sender_sealed = ?6, recipients_sealed = ?7, reply_to_sealed = ?8, references_sealed = ?9, "
    "in_reply_to_sealed = ?10, date_received = ?11, date_sent = ?12, flags_sealed = ?13, flag_seen = ?14, "
    "flag_flagged = ?15, flag_deleted = ?16, flag_draft = ?17, size_bytes = ?18, body_state = ?19, body_sealed = "
    "?20, has_attachments = ?21, remote_revision = ?22, updated_at = ?23 WHERE id = ?24";

constexpr std::string_view kInsertSql =
    "INSERT INTO messages (id, account_id, mailbox_id, remote_uid, message_id_header_sealed, message_id_fp, "
    "thread_id, subject_sealed, sender_sealed, recipients_sealed, reply_to_sealed, references_sealed, "
    "in_reply_to_sealed, date_received, date_sent, flags_sealed, flag_seen, flag_flagged, flag_deleted, flag_draft, "
    "size_bytes, body_state, body_sealed, has_attachments, remote_revision, created_at, updated_at, deleted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
    "?23, ?24, ?25, ?26, ?27, ?28)";

MailError logged(std::string_view word, std::string_view underlying) {
  return logged_store_failure(kTargetMessages, kMessagesArea, word, underlying);
}

// The first row's id of a lookup statement with two text/integer parameters.
Result<std::optional<std::string>> lookup_id(const LockedConnection& conn, std::string_view sql,
                                             std::string_view mailbox, const std::optional<std::int64_t>& uid,
                                             const std::optional<std::string>& fp, std::string_view word) {
  auto stmt = conn.statements().acquire(sql);
  if (!stmt) return std::unexpected(logged(word, stmt.error().text));
  if (auto b = stmt->bind_text_in_place(1, mailbox); !b) return std::unexpected(logged(word, b.error().text));
  auto bound = uid ? stmt->bind_int64(2, *uid) : stmt->bind_text_in_place(2, *fp);
  if (!bound) return std::unexpected(logged(word, bound.error().text));
  auto row = stmt->step();
  if (!row) return std::unexpected(logged(word, row.error().text));
  if (!*row) return std::optional<std::string>{};
  auto id = stmt->column_text(0);
  if (!id) return std::unexpected(logged(word, id.error().text));
  return std::optional<std::string>(std::move(*id));
}

struct SealedColumns {
  std::optional<std::string> message_id_header;
  std::optional<std::string> subject;
  std::optional<std::string> sender;
  std::string reply_to;
  std::string references;
  std::optional<std::string> in_reply_to;
  std::string flags;
  std::optional<std::string> body;
  std::string recipients;
};

}  // namespace

std::string message_id_fingerprint(const MessagesStore& store, const Uuid& account_id,
                                   std::string_view message_id_header) {
  return fingerprint(store.fingerprint_key.view(), kMessageKind, kMessageIdFingerprintField, account_id,
                     message_id_header);
}

namespace {

Result<SealedColumns> seal_record(const MessagesStore& store, const Uuid& row_id, const MessageRecord& record) {
  const FieldSealer fields = message_fields(store);
  SealedColumns out;
  auto message_id = fields.seal_optional(row_id, kMessageIdHeaderField, record.message_id_header);
  if (!message_id) return std::unexpected(message_id.error());
  out.message_id_header = std::move(*message_id);

  auto subject = fields.seal_optional(row_id, kSubjectField, record.subject);
  if (!subject) return std::unexpected(subject.error());
  out.subject = std::move(*subject);

  if (record.sender) {
    auto json = encode_mailbox_address_json(kMessagesArea, *record.sender);
    if (!json) return std::unexpected(json.error());
    auto sealed = fields.seal(row_id, kSenderField, *json);
    if (!sealed) return std::unexpected(sealed.error());
    out.sender = std::move(*sealed);
  }

  auto reply_json = encode_address_list_json(record.reply_to);
  if (!reply_json) return std::unexpected(reply_json.error());
  auto reply_to = fields.seal(row_id, kReplyToField, *reply_json);
  if (!reply_to) return std::unexpected(reply_to.error());
  out.reply_to = std::move(*reply_to);

  auto references_json = encode_string_list_json(kMessagesArea, record.references);
  if (!references_json) return std::unexpected(references_json.error());
  auto references = fields.seal(row_id, kReferencesField, *references_json);
  if (!references) return std::unexpected(references.error());
  out.references = std::move(*references);

  auto in_reply_to = fields.seal_optional(row_id, kInReplyToField, record.in_reply_to);
  if (!in_reply_to) return std::unexpected(in_reply_to.error());
  out.in_reply_to = std::move(*in_reply_to);

  auto flags_json = encode_flags_json(record.flags);
  if (!flags_json) return std::unexpected(flags_json.error());
  auto flags = fields.seal(row_id, kFlagsField, *flags_json);
  if (!flags) return std::unexpected(flags.error());
  out.flags = std::move(*flags);

  if (record.body) {
    auto json = encode_message_body_json(*record.body);
    if (!json) return std::unexpected(json.error());
    auto sealed = fields.seal(row_id, kBodyField, *json);
    if (!sealed) return std::unexpected(sealed.error());
    out.body = std::move(*sealed);
  }

  auto recipients_json = encode_sealed_recipients_json(record.recipients);
  if (!recipients_json) return std::unexpected(recipients_json.error());
  auto recipients = fields.seal(row_id, kRecipientsField, *recipients_json);
  if (!recipients) return std::unexpected(recipients.error());
  out.recipients = std::move(*recipients);
  return out;
}

// Finds, seals and writes one message's row on the locked connection, inside
// a transaction (or savepoint) that the caller opened and closes; its search
// entry is left to write_search_entry. Its only change is its last
// statement (the INSERT or the UPDATE): a failure leaves nothing behind.
// `sealed_as_new`, when given, holds the record's columns already sealed
// under its own id: used when the row is written under that id, else the
// columns are sealed again for the row found.
UpsertResult write_row(const MessagesStore& store, const LockedConnection& conn, const MessageRecord& record,
                       const std::optional<std::string>& fp, const Result<SealedColumns>* sealed_as_new = nullptr) {
  const std::string mailbox_text = record.mailbox_id.to_string();
  auto fail = [](MailError error) -> UpsertResult { return std::unexpected(std::move(error)); };

  UpsertOutcome outcome = UpsertOutcome::Inserted;
  std::optional<std::string> found;
  if (record.remote_uid) {
    auto hit = lookup_id(conn, "SELECT id FROM messages WHERE mailbox_id = ?1 AND remote_uid = ?2", mailbox_text,
                         std::optional<std::int64_t>(*record.remote_uid), std::nullopt, "uid_lookup_failed");
    if (!hit) return fail(hit.error());
    if (*hit) {
      found = std::move(*hit);
      outcome = UpsertOutcome::MatchedByUid;
    }
  }
  // Only a row stored before its UID was known is found by its Message-ID: a
  // row with a UID is that UID's copy, and a second copy of the message in
  // the folder (a list post that also came directly) keeps a row of its own.
  if (!found && fp) {
    auto hit =
        lookup_id(conn, "SELECT id FROM messages WHERE mailbox_id = ?1 AND message_id_fp = ?2 AND remote_uid IS NULL",
                  mailbox_text, std::nullopt, fp, "message_id_lookup_failed");
    if (!hit) return fail(hit.error());
    if (*hit) {
      found = std::move(*hit);
      outcome = UpsertOutcome::MatchedByMessageId;
    }
  }

  Uuid row_id = record.id;
  if (found) {
    auto parsed = parse_uuid(*found);
    if (!parsed) return fail(store_failure(kMessagesArea, "id_unparseable"));
    row_id = *parsed;
  }

  const bool presealed = sealed_as_new != nullptr && row_id == record.id;
  Result<SealedColumns> sealed_here = presealed ? Result<SealedColumns>() : seal_record(store, row_id, record);
  const Result<SealedColumns>& sealed = presealed ? *sealed_as_new : sealed_here;
  if (!sealed) return fail(sealed.error());

  const std::string_view state = body_state_name(record.body_state);
  auto size = to_stored_integer(record.size_bytes, "size_out_of_range");
  if (!size) return fail(size.error());
  auto revision = to_stored_integer(record.remote_revision, "revision_out_of_range");
  if (!revision) return fail(revision.error());

  const std::optional<std::int64_t> uid =
      record.remote_uid ? std::optional<std::int64_t>(*record.remote_uid) : std::nullopt;
  // Bound in place: these outlive the statements below.
  const std::string row_text = row_id.to_string();
  const std::string account_text = record.account_id.to_string();
  const std::string thread_text = record.thread_id.to_string();
  const Flags& flags = record.flags;

  if (outcome == UpsertOutcome::Inserted) {
    auto stmt = conn.statements().acquire(kInsertSql);
    if (!stmt) return fail(logged("insert_failed", stmt.error().text));
    const SqlResult<void> binds[] = {
        stmt->bind_text_in_place(1, row_text),
        stmt->bind_text_in_place(2, account_text),
        stmt->bind_text_in_place(3, mailbox_text),
        stmt->bind_optional_int64(4, uid),
        stmt->bind_optional_blob_text_in_place(5, sealed->message_id_header),
        stmt->bind_optional_text_in_place(6, fp),
        stmt->bind_text_in_place(7, thread_text),
        stmt->bind_optional_blob_text_in_place(8, sealed->subject),
        stmt->bind_optional_blob_text_in_place(9, sealed->sender),
        stmt->bind_blob_text_in_place(10, sealed->recipients),
        stmt->bind_blob_text_in_place(11, sealed->reply_to),
        stmt->bind_blob_text_in_place(12, sealed->references),
        stmt->bind_optional_blob_text_in_place(13, sealed->in_reply_to),
        stmt->bind_int64(14, record.date_received),
        stmt->bind_optional_int64(15, record.date_sent),
        stmt->bind_blob_text_in_place(16, sealed->flags),
        stmt->bind_int64(17, flags.seen ? 1 : 0),
        stmt->bind_int64(18, flags.flagged ? 1 : 0),
        stmt->bind_int64(19, flags.deleted ? 1 : 0),
        stmt->bind_int64(20, flags.draft ? 1 : 0),
        stmt->bind_optional_int64(21, *size),
        stmt->bind_text_in_place(22, state),
        stmt->bind_optional_blob_text_in_place(23, sealed->body),
        stmt->bind_int64(24, record.has_attachments ? 1 : 0),
        stmt->bind_optional_int64(25, *revision),
        stmt->bind_int64(26, record.created_at),
        stmt->bind_int64(27, record.updated_at),
        stmt->bind_optional_int64(28, record.deleted_at),
    };
    for (const auto& b : binds) {
      if (!b) return fail(logged("insert_failed", b.error().text));
    }
    if (auto ran = stmt->run(); !ran) return fail(logged("insert_failed", ran.error().text));
  } else {
    auto stmt = conn.statements().acquire(kUpdateSql);
    if (!stmt) return fail(logged("update_failed", stmt.error().text));
    const SqlResult<void> binds[] = {
        stmt->bind_optional_int64(1, uid),
        stmt->bind_optional_blob_text_in_place(2, sealed->message_id_header),
        stmt->bind_optional_text_in_place(3, fp),
        stmt->bind_text_in_place(4, thread_text),
        stmt->bind_optional_blob_text_in_place(5, sealed->subject),
        stmt->bind_optional_blob_text_in_place(6, sealed->sender),
        stmt->bind_blob_text_in_place(7, sealed->recipients),
        stmt->bind_blob_text_in_place(8, sealed->reply_to),
        stmt->bind_blob_text_in_place(9, sealed->references),
        stmt->bind_optional_blob_text_in_place(10, sealed->in_reply_to),
        stmt->bind_int64(11, record.date_received),
        stmt->bind_optional_int64(12, record.date_sent),
        stmt->bind_blob_text_in_place(13, sealed->flags),
        stmt->bind_int64(14, flags.seen ? 1 : 0),
        stmt->bind_int64(15, flags.flagged ? 1 : 0),
        stmt->bind_int64(16, flags.deleted ? 1 : 0),
        stmt->bind_int64(17, flags.draft ? 1 : 0),
        stmt->bind_optional_int64(18, *size),
        stmt->bind_text_in_place(19, state),
        stmt->bind_optional_blob_text_in_place(20, sealed->body),
        stmt->bind_int64(21, record.has_attachments ? 1 : 0),
        stmt->bind_optional_int64(22, *revision),
        stmt->bind_int64(23, record.updated_at),
        stmt->bind_text_in_place(24, row_text),
    };
    for (const auto& b : binds) {
      if (!b) return fail(logged("update_failed", b.error().text));
    }
    if (auto ran = stmt->run(); !ran) return fail(logged("update_failed", ran.error().text));
  }

  return std::pair{row_id, outcome};
}

// Replaces the search entry of the message written under `row_id`.
Result<void> write_search_entry(const LockedConnection& conn, const MessageRecord& record, const Uuid& row_id) {
  return index_message(conn, row_id, record, build_search_document(record));
}

// The row and its search entry, in the caller's transaction.
UpsertResult write_message(const MessagesStore& store, const LockedConnection& conn, const MessageRecord& record,
                           const std::optional<std::string>& fp) {
  auto written = write_row(store, conn, record, fp);
  if (!written) return written;
  if (auto indexed = write_search_entry(conn, record, written->first); !indexed) {
    return std::unexpected(std::move(indexed.error()));
  }
  return written;
}

std::optional<std::string> fingerprint_of(const MessagesStore& store, const MessageRecord& record) {
  if (!record.message_id_header) return std::nullopt;
  return message_id_fingerprint(store, record.account_id, *record.message_id_header);
}

}  // namespace

UpsertResult upsert_message(const MessagesStore& store, const MessageRecord& record) {
  LockedConnection conn = store.db->lock();
  return upsert_message(store, record, conn);
}

UpsertResult upsert_message(const MessagesStore& store, const MessageRecord& record, const LockedConnection& conn) {
  const std::optional<std::string> fp = fingerprint_of(store, record);
  sqlite3* db = conn.get();
  if (auto begun = exec_single(db, "BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(logged("transaction_failed", begun.error().text));
  }
  apply_search_settings(conn);
  auto written = write_message(store, conn, record, fp);
  if (!written) {
    rollback_if_open(db);
    return written;
  }
  if (auto committed = exec_single(db, "COMMIT"); !committed) {
    rollback_if_open(db);
    return std::unexpected(logged("commit_failed", committed.error().text));
  }
  return written;
}

namespace {

// What a message's write needs that takes no lock: its Message-ID
// fingerprint and its columns sealed for a row under its own id (the usual
// case: a new row).
struct PreparedWrite {
  std::optional<std::string> fp;
  std::optional<Result<SealedColumns>> sealed_as_new;
};

PreparedWrite prepare_write(const MessagesStore& store, const MessageRecord& record) {
  return {fingerprint_of(store, record), seal_record(store, record.id, record)};
}

// While held, the connection's commits do not wait for the disk
// (synchronous NORMAL: in WAL mode the log is synced at the next FULL commit
// and before every checkpoint); its own setting is put back after.
class UnsyncedCommits {
 public:
  UnsyncedCommits(sqlite3* db, bool wanted) : db_(db) {
    if (!wanted) return;
    auto stmt = Statement::prepare(db_, "PRAGMA synchronous");
    if (!stmt) return;
    auto row = stmt->step();
    if (!row || !*row) return;
    auto level = stmt->column_int64(0);
    // Only an optimisation: a refusal leaves every commit synced.
    if (!level || *level <= 1 || !exec_single(db_, "PRAGMA synchronous = NORMAL")) return;
    restore_ = *level;
  }
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;
  ~UnsyncedCommits() {
    if (restore_) (void)exec_single(db_, "PRAGMA synchronous = " + std::to_string(*restore_));
  }

 private:
  sqlite3* db_;
  std::optional<std::int64_t> restore_;
};

// One chunk of a batch in one immediate transaction. The rows come first, each
// undone alone when it fails; the search entries follow them all, outside any
// savepoint, because the full-text index writes its pending terms out as a
// new segment at every savepoint (which would cost as much as a commit per
// message). When a search entry fails, the chunk is rolled back and written
// again without that message (and without those whose row failed): it fails
// alone.
void upsert_chunk(const MessagesStore& store, std::span<const MessageRecord> records,
                  std::span<const PreparedWrite> prepared, std::span<UpsertResult> results, BatchSync sync) {
  LockedConnection conn = store.db->lock();
  const UnsyncedCommits unsynced(conn.get(), sync == BatchSync::Deferred);
  // Outside the transaction: settings written here stay even when every
  // message of the chunk is rolled back.
  apply_search_settings(conn);
  auto failed = [](std::string_view word, std::string_view text) { return logged(word, text); };
  std::vector<std::size_t> pending(records.size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  while (!pending.empty()) {
    std::vector<UpsertResult> attempt(pending.size(), std::unexpected(store_failure(kMessagesArea, "not_written")));
    std::optional<std::size_t> unindexed;
    std::optional<MailError> index_error;
    write_in_savepoints(
        conn.get(), std::span(attempt),
        [&](std::size_t k) {
          const PreparedWrite& ready = prepared[pending[k]];
          return write_row(store, conn, records[pending[k]], ready.fp, &*ready.sealed_as_new);
        },
        failed, ItemScope::FinalStatement,
        [&] {
          for (std::size_t k = 0; k < attempt.size(); ++k) {
            if (!attempt[k]) continue;
            if (auto indexed = write_search_entry(conn, records[pending[k]], attempt[k]->first); !indexed) {
              unindexed = k;
              index_error = std::move(indexed.error());
              return false;
            }
          }
          return true;
        });
    if (!unindexed) {
      for (std::size_t k = 0; k < pending.size(); ++k) results[pending[k]] = std::move(attempt[k]);
      return;
    }
    results[pending[*unindexed]] = std::unexpected(std::move(*index_error));
    std::vector<std::size_t> again;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (k == *unindexed) continue;
      if (attempt[k]) {
        again.push_back(pending[k]);
      } else {
        results[pending[k]] = std::move(attempt[k]);  // rolled back alone, already logged
      }
    }
    pending = std::move(again);
  }
}

}  // namespace

std::size_t upsert_chunk_length(std::span<const MessageRecord> records) {
  std::size_t bytes = 0;
  std::size_t count = 0;
  while (count < records.size() && count < kUpsertChunkMessages && (count == 0 || bytes < kUpsertChunkTextBytes)) {
    const MessageRecord& record = records[count++];
    if (record.subject) bytes += record.subject->size();
    if (record.body && record.body->text) bytes += record.body->text->size();
    if (record.body && record.body->sanitized_html) bytes += record.body->sanitized_html->size();
  }
  return count;
}

std::vector<UpsertResult> upsert_messages(const MessagesStore& store, std::span<const MessageRecord> records,
                                          BatchSync sync) {
  std::vector<UpsertResult> results(records.size(), std::unexpected(store_failure(kMessagesArea, "not_written")));
  // Fingerprints and sealed columns are made before the lock, a chunk at a
  // time (so a chunk's sealed copies are held at most) and on a few threads:
  // the lock is held for the database work alone.
  std::vector<PreparedWrite> prepared;
  for (std::size_t from = 0, count = 0; from < records.size(); from += count) {
    count = upsert_chunk_length(records.subspan(from));
    const std::span<const MessageRecord> chunk = records.subspan(from, count);
    prepared.assign(count, PreparedWrite{});
    for_each_in_parallel(count, [&](std::size_t i) { prepared[i] = prepare_write(store, chunk[i]); });
    upsert_chunk(store, chunk, prepared, std::span(results).subspan(from, count), sync);
  }
  return results;
}

}  // namespace larkspine::mail::store
