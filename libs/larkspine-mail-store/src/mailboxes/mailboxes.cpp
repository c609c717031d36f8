/*
 * Reads and writes folder rows in the SQLite mailboxes table and tracks how far each folder has
 * synced. The remote name, display name and attributes are stored sealed, and a keyed fingerprint
 * of the remote name serves for lookup by account and name. Reads go through one query helper into
 * raw rows, which are then opened, parsed and range-checked into records. Writes from a full
 * record look up the fingerprint first, then update or insert inside a transaction or savepoint.
 * The sync functions update single rows by id. Each public function that touches the database
 * holds the connection lock until it returns.
 */
#include "larkspine/mail/store/mailboxes.hpp"

#include <limits>

#include "larkspine/mail/core/json.hpp"
#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/store/messages.hpp"
#include "sql/enum_names.hpp"
#include "sql/json_read.hpp"
#include "sql/savepoints.hpp"
#include "sql/sealing.hpp"
#include "sql/statement.hpp"
#include "sql/store_errors.hpp"
#include "sql/utf8_char.hpp"

namespace larkspine::mail::store {
namespace {

constexpr std::string_view kArea = "mailboxes";
// The kind and the field names below go into both sealing and opening, and the kind and remote
// identifier name also into the fingerprint, so writers and readers must keep using the same
// strings.
constexpr std::string_view kKind = "mailbox";
constexpr std::string_view kRemoteIdentifierField = "remote_identifier";
constexpr std::string_view kDisplayNameField = "display_name";
constexpr std::string_view kAttributesField = "attributes";

// These strings are what the special_use column holds. A stored word that no longer parses makes
// the row fail with variant_decode_failed, so renaming an entry affects existing databases.
constexpr detail::EnumNames<SpecialUse, 8> kSpecialUses{
    {"Inbox", "Sent", "Drafts", "Archive", "Trash", "Junk", "AllMail", "Custom"}};
constexpr detail::EnumNames<MailboxSyncState, 4> kSyncStates{{"NeverSynced", "Synced", "NeedsReconciliation", "Error"}};

// The 13 columns every mailbox read selects (the table's columns without the fingerprint).
constexpr std::string_view kMailboxColumns =
    "id, account_id, remote_identifier_sealed, display_name_sealed, special_use, delimiter, attributes_sealed, "
    "uid_validity, highest_mod_sequence, last_uid, sync_state, created_at, updated_at";

// One mailbox row as read.
struct RawMailboxRow {
  std::string id;
  std::string account_id;
  // Sealed bytes exactly as stored; they stay unopened until decode_mailbox_row has parsed the row
  // id that opening needs.
  std::string remote_identifier_sealed;
  std::string display_name_sealed;
  std::string special_use;
  std::optional<std::string> delimiter;
  std::optional<std::string> attributes_sealed;
  // Kept as signed 64-bit, the integer type SQLite stores, so that a value outside the record's
  // narrower range can be detected during decoding instead of being cut off here.
  std::optional<std::int64_t> uid_validity;
  std::optional<std::int64_t> highest_mod_sequence;
  std::optional<std::int64_t> last_uid;
  std::string sync_state;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// Gives each SQL failure in this area the same target and area, so callers choose only the word
// that names the failed step and pass SQLite's text along.
MailError logged(std::string_view word, std::string_view underlying) {
  return detail::logged_store_failure(detail::kTargetMailboxes, kArea, word, underlying);
}
MailError logged(std::string_view word, const SqlError& error) { return logged(word, error.text); }

// Builds a sealer on the store's domain key for each use. It is given a view of that key, so the
// store has to outlive the sealer.
detail::FieldSealer sealer(const MailboxesStore& store) {
  return {store.domain_key.view(), kKind, detail::kTargetMailboxes, kArea};
}

// The tail is appended directly after the table name and must therefore begin with a space, as in
// " WHERE id = ?1".
std::string select_mailboxes(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += kMailboxColumns;
  sql += " FROM mailboxes";
  sql += tail;
  return sql;
}

// The column numbers follow the order of kMailboxColumns, so a change to that list must be
// repeated here. Individual reads are not checked; finish decides at the end whether the caller
// gets the row or an error.
SqlResult<RawMailboxRow> read_mailbox_row(const Statement& row) {
  RowReader read(row);
  RawMailboxRow raw;
  raw.id = read.text(0);
  raw.account_id = read.text(1);
  raw.remote_identifier_sealed = read.blob(2);
  raw.display_name_sealed = read.blob(3);
  raw.special_use = read.text(4);
  raw.delimiter = read.optional_text(5);
  raw.attributes_sealed = read.optional_blob(6);
  raw.uid_validity = read.optional_int64(7);
  raw.highest_mod_sequence = read.optional_int64(8);
  raw.last_uid = read.optional_int64(9);
  raw.sync_state = read.text(10);
  raw.created_at = read.int64(11);
  raw.updated_at = read.int64(12);
  return std::move(read).finish(std::move(raw));
}

// Error words for the three stages of run_query. Single-row lookups pass the same word three
// times, while the account listing tells the stages apart.
struct QueryWords {
  std::string_view prepare;
  std::string_view bind;
  std::string_view row;
};

// Runs a SELECT with text parameters and collects all rows before returning, so the statement is
// finished by the time decoding starts. The caller must hold the connection lock. No match gives
// an empty vector, and the first failure drops the rows read so far.
Result<std::vector<RawMailboxRow>> run_query(sqlite3* db, std::string_view sql, const std::vector<std::string>& params,
                                             QueryWords words) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(logged(words.prepare, stmt.error()));
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] is bound to ?1.
    if (auto bound = stmt->bind_text(static_cast<int>(i) + 1, params[i]); !bound) {
      return std::unexpected(logged(words.bind, bound.error()));
    }
  }
  std::vector<RawMailboxRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(logged(words.row, more.error()));
    // A false step result means the rows are exhausted, which is the normal way out of the loop.
    if (!*more) break;
    auto raw = read_mailbox_row(*stmt);
    if (!raw) return std::unexpected(logged(words.row, raw.error()));
    rows.push_back(std::move(*raw));
  }
  return rows;
}

// SQLite has no unsigned 64-bit integer, so values above 9223372036854775807 are refused; a plain
// cast would store 9223372036854775808 as a negative number. An absent value stays absent and is
// bound as NULL.
Result<std::optional<std::int64_t>> modseq_for_binding(std::optional<std::uint64_t> value) {
  if (!value) return std::optional<std::int64_t>{};
  if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        detail::integer_out_of_range(detail::kTargetMailboxes, kArea, "modseq_out_of_range", std::to_string(*value)));
  }
  return std::optional<std::int64_t>(static_cast<std::int64_t>(*value));
}

// Used where a caller names a mailbox by id and no row has it. Lookup by remote name returns an
// empty optional instead, because a missing folder is an ordinary answer there.
MailError mailboxes_not_found() {
  return with_message(with_diagnostic(new_mail_error(MailErrorKind::MailboxStateInvalid), "store.mailboxes.not_found"),
                      "This folder is no longer in the local database.");
}

MailError mailboxes_uid_validity_reset_failed(std::string_view underlying) {
  return logged("uid_validity_reset_failed", underlying);
}

// Narrows a stored integer with a check on both ends: 4294967295 passes, while -1 and 4294967296
// fail with the field name plus "_out_of_range". NULL passes through as an empty optional.
Result<std::optional<std::uint32_t>> optional_i64_to_u32(std::optional<std::int64_t> value, std::string_view field) {
  if (!value) return std::optional<std::uint32_t>{};
  if (*value < 0 || *value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(
        detail::integer_out_of_range(detail::kTargetMailboxes, kArea, std::string(field) + "_out_of_range", *value));
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value));
}

// Lookups and writes both compute the fingerprint here, so the same account and remote name lead
// to the same row. The account id is part of the input.
std::string mailbox_name_fingerprint(const MailboxesStore& store, const Uuid& account_id,
                                     std::string_view remote_name) {
  return detail::fingerprint(store.fingerprint_key.view(), kKind, kRemoteIdentifierField, account_id, remote_name);
}

// Turns a raw row into a record, stopping at the first part that cannot be parsed, opened or
// represented. No partly decoded record is returned.
Result<MailboxRecord> decode_mailbox_row(const MailboxesStore& store, const RawMailboxRow& row) {
  const detail::FieldSealer fields = sealer(store);
  MailboxRecord record;
  // The id comes first because each sealed field below is opened with it.
  auto id = parse_uuid(row.id);
  if (!id) return std::unexpected(detail::store_failure(kArea, "id_unparseable"));
  record.id = *id;
  auto account_id = parse_uuid(row.account_id);
  if (!account_id) return std::unexpected(detail::store_failure(kArea, "account_id_unparseable"));
  record.account_id = *account_id;

  // A NULL column leaves the record's attributes as default-constructed. Otherwise the sealed text
  // is opened first and then decoded as a JSON list of strings.
  if (row.attributes_sealed) {
    auto text = fields.open(record.id, kAttributesField, *row.attributes_sealed);
    if (!text) return std::unexpected(text.error());
    auto attributes = decode_string_list_json(kArea, *text);
    if (!attributes) return std::unexpected(attributes.error());
    record.attributes = std::move(*attributes);
  }

  auto remote = fields.open(record.id, kRemoteIdentifierField, row.remote_identifier_sealed);
  if (!remote) return std::unexpected(remote.error());
  record.remote_identifier = std::move(*remote);
  auto display = fields.open(record.id, kDisplayNameField, row.display_name_sealed);
  if (!display) return std::unexpected(display.error());
  record.display_name = std::move(*display);

  auto special = kSpecialUses.parse(row.special_use);
  if (!special) return std::unexpected(detail::store_failure(kArea, "variant_decode_failed"));
  record.special_use = *special;

  // Only the first code point of the stored text is used; a NULL column means the record carries
  // no delimiter.
  if (row.delimiter) record.delimiter = detail::first_code_point(*row.delimiter);

  auto uid_validity = optional_i64_to_u32(row.uid_validity, "uid_validity");
  if (!uid_validity) return std::unexpected(uid_validity.error());
  record.uid_validity = *uid_validity;
  if (row.highest_mod_sequence) {
    // The sign is checked before the cast, since -1 would otherwise turn into
    // 18446744073709551615.
    if (*row.highest_mod_sequence < 0) {
      return std::unexpected(detail::integer_out_of_range(detail::kTargetMailboxes, kArea, "modseq_out_of_range",
                                                          *row.highest_mod_sequence));
    }
    record.highest_mod_sequence = static_cast<std::uint64_t>(*row.highest_mod_sequence);
  }
  auto last_uid = optional_i64_to_u32(row.last_uid, "last_uid");
  if (!last_uid) return std::unexpected(last_uid.error());
  record.last_uid = *last_uid;

  auto state = kSyncStates.parse(row.sync_state);
  if (!state) return std::unexpected(detail::store_failure(kArea, "variant_decode_failed"));
  record.sync_state = *state;
  record.created_at = row.created_at;
  record.updated_at = row.updated_at;
  return record;
}

// One undecodable row fails the whole list, so a caller never mistakes a shortened list for the
// complete set of folders. Row order is preserved.
Result<std::vector<MailboxRecord>> decode_all(const MailboxesStore& store, const std::vector<RawMailboxRow>& rows) {
  std::vector<MailboxRecord> records;
  records.reserve(rows.size());
  for (const auto& raw : rows) {
    auto record = decode_mailbox_row(store, raw);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

std::string_view special_use_name(SpecialUse use) { return kSpecialUses.name(use); }
std::string_view mailbox_sync_state_name(MailboxSyncState state) { return kSyncStates.name(state); }

// Fetches one mailbox by id. A missing row is an error here, unlike in
// find_mailbox_by_remote_name.
Result<MailboxRecord> get_mailbox(const MailboxesStore& store, const Uuid& mailbox_id) {
  LockedConnection conn = store.db->lock();
  auto rows = run_query(conn.get(), select_mailboxes(" WHERE id = ?1"), {mailbox_id.to_string()},
                        {"get_failed", "get_failed", "get_failed"});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(mailboxes_not_found());
  return decode_mailbox_row(store, rows->front());
}

// Looks a folder up by its fingerprint because the name itself is stored only in sealed form. The
// fingerprint is computed before the lock is taken, which keeps that work outside the locked
// section.
Result<std::optional<MailboxRecord>> find_mailbox_by_remote_name(const MailboxesStore& store, const Uuid& account_id,
                                                                 std::string_view remote_name) {
  const std::string fp = mailbox_name_fingerprint(store, account_id, remote_name);
  LockedConnection conn = store.db->lock();
  auto rows = run_query(conn.get(), select_mailboxes(" WHERE account_id = ?1 AND remote_identifier_fp = ?2"),
                        {account_id.to_string(), fp}, {"find_failed", "find_failed", "find_failed"});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<MailboxRecord>{};
  auto record = decode_mailbox_row(store, rows->front());
  if (!record) return std::unexpected(record.error());
  return std::optional<MailboxRecord>(std::move(*record));
}

// Lists the folders oldest first, with rowid deciding between rows that share a created_at, so the
// order is stable. An account without folders gives an empty list.
Result<std::vector<MailboxRecord>> list_account_mailboxes(const MailboxesStore& store, const Uuid& account_id) {
  LockedConnection conn = store.db->lock();
  auto rows = run_query(conn.get(), select_mailboxes(" WHERE account_id = ?1 ORDER BY created_at, rowid"),
                        {account_id.to_string()}, {"prepare_failed", "query_failed", "row_failed"});
  if (!rows) return std::unexpected(rows.error());
  return decode_all(store, *rows);
}

namespace {

// What an update of an existing row leaves as it is.
enum class OnExisting { ReplaceAll, KeepSyncColumns };

// Finds, seals and writes one folder row inside a transaction (or savepoint)
// that the caller opened and closes.
Result<void> write_mailbox_row(const MailboxesStore& store, sqlite3* db, const MailboxRecord& record,
                               const std::string& fp, OnExisting on_existing) {
  const std::string account_text = record.account_id.to_string();
  auto fail = [](MailError error) -> Result<void> { return std::unexpected(std::move(error)); };

  std::optional<Uuid> existing;
  {
    // The lookup uses the fingerprint, not record.id, so a folder seen before is recognised even
    // when the caller has made a new id for it. The statement goes out of scope before the write
    // is prepared.
    auto stmt = Statement::prepare(db, "SELECT id FROM mailboxes WHERE account_id = ?1 AND remote_identifier_fp = ?2");
    if (!stmt) return fail(logged("lookup_failed", stmt.error()));
    if (auto b = stmt->bind_text(1, account_text); !b) return fail(logged("lookup_failed", b.error()));
    if (auto b = stmt->bind_text(2, fp); !b) return fail(logged("lookup_failed", b.error()));
    auto row = stmt->step();
    if (!row) return fail(logged("lookup_failed", row.error()));
    if (*row) {
      auto text = stmt->column_text(0);
      if (!text) return fail(logged("lookup_failed", text.error()));
      existing = parse_uuid(*text);
      if (!existing) return fail(detail::store_failure(kArea, "id_unparseable"));
    }
  }
  // An existing row keeps its id, which message rows refer to through mailbox_id. If the table has
  // id A and the record brings id B for the same name, A is used and B is dropped.
  const Uuid id = existing.value_or(record.id);

  // Sealing must use the id chosen above, because decode_mailbox_row opens the fields with the id
  // stored in the row. Sealing with record.id would not match when an existing row is updated.
  const detail::FieldSealer fields = sealer(store);
  auto remote = fields.seal(id, kRemoteIdentifierField, record.remote_identifier);
  if (!remote) return fail(remote.error());
  auto display = fields.seal(id, kDisplayNameField, record.display_name);
  if (!display) return fail(display.error());
  auto attributes_json = encode_string_list_json(kArea, record.attributes);
  if (!attributes_json) return fail(attributes_json.error());
  auto attributes = fields.seal(id, kAttributesField, *attributes_json);
  if (!attributes) return fail(attributes.error());

  // This check runs before the write mode is considered, so an out-of-range mod-sequence fails the
  // write even when the sync columns are to be kept.
  auto modseq = modseq_for_binding(record.highest_mod_sequence);
  if (!modseq) return fail(modseq.error());
  std::optional<std::string> delimiter;
  if (record.delimiter) delimiter = detail::encode_code_point(*record.delimiter);
  // Each 32-bit unsigned value fits into a signed 64-bit one, so no range check is needed; an
  // empty optional becomes NULL.
  auto as_i64 = [](std::optional<std::uint32_t> v) {
    return v ? std::optional<std::int64_t>(*v) : std::optional<std::int64_t>{};
  };

  // The statement names only the descriptive columns and updated_at, so the sync values in the
  // record are ignored for a folder that already exists.
  if (existing && on_existing == OnExisting::KeepSyncColumns) {
    auto stmt = Statement::prepare(
        db,
        "UPDATE mailboxes SET remote_identifier_sealed = ?1, display_name_sealed = ?2, special_use = ?3, "
        "delimiter = ?4, attributes_sealed = ?5, updated_at = ?6 WHERE id = ?7");
    if (!stmt) return fail(logged("update_failed", stmt.error()));
    // All binds run in list order before any result is examined, and the loop then reports the
    // first failure. The statement runs only if each bind succeeded.
    const SqlResult<void> binds[] = {
        stmt->bind_blob_text(1, *remote),
        stmt->bind_blob_text(2, *display),
        stmt->bind_text(3, special_use_name(record.special_use)),
        stmt->bind_optional_text(4, delimiter),
        stmt->bind_blob_text(5, *attributes),
        stmt->bind_int64(6, record.updated_at),
        stmt->bind_text(7, id.to_string()),
    };
    for (const auto& b : binds) {
      if (!b) return fail(logged("update_failed", b.error()));
    }
    if (auto ran = stmt->run(); !ran) return fail(logged("update_failed", ran.error()));
  } else if (existing) {
    // Full replacement: empty optionals in the record overwrite stored sync values with NULL. The
    // fingerprint is not set, since the row was found by that same value.
    auto stmt = Statement::prepare(
        db,
        "UPDATE mailboxes SET remote_identifier_sealed = ?1, display_name_sealed = ?2, special_use = ?3, "
        "delimiter = ?4, attributes_sealed = ?5, uid_validity = ?6, highest_mod_sequence = ?7, last_uid = ?8, "
        "sync_state = ?9, updated_at = ?10 WHERE id = ?11");
    if (!stmt) return fail(logged("update_failed", stmt.error()));
    const SqlResult<void> binds[] = {
        stmt->bind_blob_text(1, *remote),
        stmt->bind_blob_text(2, *display),
        stmt->bind_text(3, special_use_name(record.special_use)),
        stmt->bind_optional_text(4, delimiter),
        stmt->bind_blob_text(5, *attributes),
        stmt->bind_optional_int64(6, as_i64(record.uid_validity)),
        stmt->bind_optional_int64(7, *modseq),
        stmt->bind_optional_int64(8, as_i64(record.last_uid)),
        stmt->bind_text(9, mailbox_sync_state_name(record.sync_state)),
        stmt->bind_int64(10, record.updated_at),
        stmt->bind_text(11, id.to_string()),
    };
    for (const auto& b : binds) {
      if (!b) return fail(logged("update_failed", b.error()));
    }
    if (auto ran = stmt->run(); !ran) return fail(logged("update_failed", ran.error()));
  } else {
    // A new folder takes all its values from the record, including the sync columns, whichever
    // mode was requested. This is the only branch that writes account_id, the fingerprint and
    // created_at.
    auto stmt = Statement::prepare(
        db,
        "INSERT INTO mailboxes (id, account_id, remote_identifier_sealed, remote_identifier_fp, display_name_sealed, "
        "special_use, delimiter, attributes_sealed, uid_validity, highest_mod_sequence, last_uid, sync_state, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    if (!stmt) return fail(logged("insert_failed", stmt.error()));
    const SqlResult<void> binds[] = {
        stmt->bind_text(1, id.to_string()),
        stmt->bind_text(2, account_text),
        stmt->bind_blob_text(3, *remote),
        stmt->bind_text(4, fp),
        stmt->bind_blob_text(5, *display),
        stmt->bind_text(6, special_use_name(record.special_use)),
        stmt->bind_optional_text(7, delimiter),
        stmt->bind_blob_text(8, *attributes),
        stmt->bind_optional_int64(9, as_i64(record.uid_validity)),
        stmt->bind_optional_int64(10, *modseq),
        stmt->bind_optional_int64(11, as_i64(record.last_uid)),
        stmt->bind_text(12, mailbox_sync_state_name(record.sync_state)),
        stmt->bind_int64(13, record.created_at),
        stmt->bind_int64(14, record.updated_at),
    };
    for (const auto& b : binds) {
      if (!b) return fail(logged("insert_failed", b.error()));
    }
    if (auto ran = stmt->run(); !ran) return fail(logged("insert_failed", ran.error()));
  }
  return {};
}

// Wraps one row write in its own transaction. The lock is held from BEGIN to COMMIT, so other
// users of this shared connection cannot slip statements into it.
Result<void> write_mailbox(const MailboxesStore& store, const MailboxRecord& record, OnExisting on_existing) {
  const std::string fp = mailbox_name_fingerprint(store, record.account_id, record.remote_identifier);
  LockedConnection conn = store.db->lock();
  sqlite3* db = conn.get();
  // IMMEDIATE takes SQLite's write lock before the lookup, so no other connection can insert the
  // same folder between the SELECT and the INSERT.
  if (auto begun = exec_single(db, "BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(logged("transaction_failed", begun.error()));
  }
  if (auto written = write_mailbox_row(store, db, record, fp, on_existing); !written) {
    rollback_if_open(db);
    return written;
  }
  if (auto committed = exec_single(db, "COMMIT"); !committed) {
    // A failed COMMIT can leave the transaction open, for example when the database is busy, and
    // the next BEGIN on this connection would then fail.
    rollback_if_open(db);
    return std::unexpected(logged("commit_failed", committed.error()));
  }
  return {};
}

}  // namespace

// Stores the whole record, sync columns included. If the folder already exists its row keeps the
// old id, and since no id is returned, a caller that needs it must read the row back.
Result<void> upsert_mailbox(const MailboxesStore& store, const MailboxRecord& record) {
  return write_mailbox(store, record, OnExisting::ReplaceAll);
}

// For folders reported by a listing: a new one is inserted in full, while a known one gets fresh
// names, attributes, special use and delimiter but keeps its sync position.
Result<void> remember_listed_mailbox(const MailboxesStore& store, const MailboxRecord& record) {
  return write_mailbox(store, record, OnExisting::KeepSyncColumns);
}

// Batch form of remember_listed_mailbox under one lock. Entry i of the result belongs to
// records[i], so failures can be matched to folders.
std::vector<Result<void>> remember_listed_mailboxes(const MailboxesStore& store,
                                                    std::span<const MailboxRecord> records) {
  std::vector<Result<void>> results(records.size());
  std::vector<std::string> fps;
  fps.reserve(records.size());
  // Fingerprints are prepared before locking and share the index of their record, which the
  // callback below relies on.
  for (const MailboxRecord& record : records) {
    fps.push_back(mailbox_name_fingerprint(store, record.account_id, record.remote_identifier));
  }
  LockedConnection conn = store.db->lock();
  detail::write_in_savepoints(
      conn.get(), std::span(results),
      [&](std::size_t i) {
        // Begins no transaction of its own, because SQLite does not allow a BEGIN inside an open
        // one; the savepoint helper surrounds this call. If two records name the same folder, the
        // later write finds the row left by the earlier one and updates it.
        return write_mailbox_row(store, conn.get(), records[i], fps[i], OnExisting::KeepSyncColumns);
      },
      [](std::string_view word, std::string_view text) { return logged(word, text); });
  return results;
}

// Compares the server's UIDVALIDITY with the stored one and returns true only when an earlier
// value was replaced and cached UIDs were cleared. The lock covers the read, the decision and the
// writes, so they act on the same row state within this connection.
Result<bool> record_uid_validity(const MailboxesStore& store, const Uuid& mailbox_id, std::uint32_t uid_validity,
                                 std::int64_t now) {
  const std::string id_text = mailbox_id.to_string();
  LockedConnection conn = store.db->lock();
  sqlite3* db = conn.get();

  std::optional<std::int64_t> stored;
  {
    auto stmt = Statement::prepare(db, "SELECT uid_validity FROM mailboxes WHERE id = ?1");
    if (!stmt) return std::unexpected(logged("uid_validity_read_failed", stmt.error()));
    if (auto b = stmt->bind_text(1, id_text); !b) return std::unexpected(logged("uid_validity_read_failed", b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(logged("uid_validity_read_failed", row.error()));
    if (!*row) return std::unexpected(mailboxes_not_found());
    auto value = stmt->column_optional_int64(0);
    if (!value) return std::unexpected(logged("uid_validity_read_failed", value.error()));
    stored = *value;
  }
  // A stored value that does not fit 32 bits is reported as an error rather than treated as a
  // change, so it never triggers the reset below.
  auto current = optional_i64_to_u32(stored, "uid_validity");
  if (!current) return std::unexpected(current.error());

  // First value seen for this folder. There is no older value to conflict with, so message UIDs
  // stay untouched and the result is false.
  if (!*current) {
    auto stmt = Statement::prepare(db, "UPDATE mailboxes SET uid_validity = ?1, updated_at = ?2 WHERE id = ?3");
    if (!stmt) return std::unexpected(logged("uid_validity_write_failed", stmt.error()));
    const SqlResult<void> binds[] = {stmt->bind_int64(1, uid_validity), stmt->bind_int64(2, now),
                                     stmt->bind_text(3, id_text)};
    for (const auto& b : binds) {
      if (!b) return std::unexpected(logged("uid_validity_write_failed", b.error()));
    }
    if (auto ran = stmt->run(); !ran) return std::unexpected(logged("uid_validity_write_failed", ran.error()));
    return false;
  }
  // With 7 stored and 7 reported nothing is written, not even updated_at; with 7 stored and 8
  // reported the reset below runs.
  if (**current == uid_validity) return false;

  // A new UIDVALIDITY makes every cached UID of the folder meaningless. The
  // message rows stay, but their UIDs are cleared in the same transaction so
  // that a reused UID can never be matched to an old row.
  if (auto begun = exec_single(db, "BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(mailboxes_uid_validity_reset_failed(begun.error().text));
  }
  // Shared exit for failures after BEGIN: it rolls back first, so the new UIDVALIDITY is never
  // kept without the cleared message UIDs.
  auto fail = [db](const SqlError& error) -> Result<bool> {
    rollback_if_open(db);
    return std::unexpected(mailboxes_uid_validity_reset_failed(error.text));
  };
  {
    // The last UID and mod-sequence were recorded under the old UIDVALIDITY, so they are cleared
    // along with the change, and the state marks the folder for reconciliation.
    auto stmt = Statement::prepare(db,
                                   "UPDATE mailboxes SET uid_validity = ?1, last_uid = NULL, highest_mod_sequence = "
                                   "NULL, sync_state = ?2, updated_at = ?3 WHERE id = ?4");
    if (!stmt) return fail(stmt.error());
    const SqlResult<void> binds[] = {stmt->bind_int64(1, uid_validity),
                                     stmt->bind_text(2, mailbox_sync_state_name(MailboxSyncState::NeedsReconciliation)),
                                     stmt->bind_int64(3, now), stmt->bind_text(4, id_text)};
    for (const auto& b : binds) {
      if (!b) return fail(b.error());
    }
    if (auto ran = stmt->run(); !ran) return fail(ran.error());
  }
  {
    auto stmt = Statement::prepare(db, "UPDATE messages SET remote_uid = NULL WHERE mailbox_id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind_text(1, id_text); !b) return fail(b.error());
    if (auto ran = stmt->run(); !ran) return fail(ran.error());
  }
  if (auto committed = exec_single(db, "COMMIT"); !committed) return fail(committed.error());

  // Logged only after COMMIT has succeeded, so the warning never announces a reset that was rolled
  // back.
  log::warn(detail::kTargetMailboxes, "store.mailboxes.uid_validity_changed — cached UIDs invalidated, rows kept",
            {{"mailbox", id_text}});
  return true;
}

// Stores the position reached and marks the folder Synced. Both values are overwritten as given:
// passing no last_uid writes NULL and does not keep the earlier number, so callers must pass the
// values they want to retain.
Result<void> record_sync_progress(const MailboxesStore& store, const Uuid& mailbox_id,
                                  std::optional<std::uint32_t> last_uid,
                                  std::optional<std::uint64_t> highest_mod_sequence, std::int64_t now) {
  auto modseq = modseq_for_binding(highest_mod_sequence);
  if (!modseq) return std::unexpected(modseq.error());
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(
      conn.get(),
      "UPDATE mailboxes SET last_uid = ?1, highest_mod_sequence = ?2, sync_state = ?3, updated_at = ?4 WHERE id = ?5");
  if (!stmt) return std::unexpected(logged("progress_failed", stmt.error()));
  const SqlResult<void> binds[] = {
      stmt->bind_optional_int64(1, last_uid ? std::optional<std::int64_t>(*last_uid) : std::nullopt),
      stmt->bind_optional_int64(2, *modseq),
      stmt->bind_text(3, mailbox_sync_state_name(MailboxSyncState::Synced)),
      stmt->bind_int64(4, now),
      stmt->bind_text(5, mailbox_id.to_string()),
  };
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("progress_failed", b.error()));
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(logged("progress_failed", ran.error()));
  // An UPDATE that matches no row still succeeds in SQLite, so the change count is what reveals an
  // unknown id. It counts matched rows even if their values stay the same, and must be read before
  // another statement changes rows on this connection.
  if (changed_rows(conn.get()) == 0) return std::unexpected(mailboxes_not_found());
  return {};
}

// Marks the folder as failed but leaves its UIDVALIDITY, last UID and mod-sequence in place, so
// the recorded position survives the error. An unknown id gives the not-found error.
Result<void> record_sync_error(const MailboxesStore& store, const Uuid& mailbox_id, std::int64_t now) {
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(), "UPDATE mailboxes SET sync_state = ?1, updated_at = ?2 WHERE id = ?3");
  if (!stmt) return std::unexpected(logged("error_state_failed", stmt.error()));
  const SqlResult<void> binds[] = {
      stmt->bind_text(1, mailbox_sync_state_name(MailboxSyncState::Error)),
      stmt->bind_int64(2, now),
      stmt->bind_text(3, mailbox_id.to_string()),
  };
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("error_state_failed", b.error()));
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(logged("error_state_failed", ran.error()));
  if (changed_rows(conn.get()) == 0) return std::unexpected(mailboxes_not_found());
  return {};
}

}  // namespace larkspine::mail::store
