/*
 * Keeps local changes waiting for replay in the change_queue table, with the change and its last
 * error sealed and the ids, attempt count and creation time in columns of their own.
 * enqueue_change writes a change as JSON, seals it under a fresh id and inserts it.
 * pending_changes opens and decodes an account's rows below an attempt bound, oldest first, and
 * retires those it cannot decode. A change leaves the table through resolve_change, while the two
 * record functions store an error and keep the row. Sealing and opening must use the same change
 * id and field name.
 */
#include "larkspine/mail/store/change_queue.hpp"

#include <array>
#include <limits>
#include <optional>
#include <span>

#include "larkspine/mail/core/json.hpp"
#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/store/error_record.hpp"
#include "sql/json_write.hpp"
#include "sql/sealing.hpp"
#include "sql/statement.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

constexpr std::string_view kArea = "change_queue";
constexpr std::string_view kKind = "change";
// The two field names are passed both when sealing and when opening. They are separate from the
// column names, and changing one would stop rows sealed under the old name from being opened as
// before.
constexpr std::string_view kChangeField = "change";
constexpr std::string_view kLastErrorField = "last_error";

// Indexed by the variant's index(), so the order must be that of the alternatives in LocalChange:
// SetFlag is 0, Copy is 2. The same spellings are compared in read_variant, and they are part of
// the stored JSON.
constexpr std::array<std::string_view, 9> kVariantNames = {"SetFlag",      "Move",         "Copy",
                                                           "Delete",       "SaveDraft",    "CreateFolder",
                                                           "RenameFolder", "DeleteFolder", "RemoveReplacedDraft"};

MailError logged(std::string_view word, std::string_view underlying) {
  return detail::logged_store_failure(detail::kTargetChangeQueue, kArea, word, underlying);
}

using Reader = json::ObjectReader;

// Reads the fields of one variant's body. The first failure sticks: later
// reads give empty values, so a variant is read field by field and checked once.
class VariantFields {
 public:
  // After construction exactly one of reader_ and error_ is set. A body that cannot be opened thus
  // counts as the first failure, and the read methods return at once without touching the missing
  // reader.
  VariantFields(const json::Json& body, std::span<const std::string_view> fields, std::string_view record) {
    auto reader = Reader::open(body, fields, record);
    if (!reader) {
      error_ = std::move(reader.error());
      return;
    }
    reader_.emplace(std::move(*reader));
  }

  std::string text(std::string_view name) {
    // This check must come before reader_ is used, because the reader is empty when the body could
    // not be opened. It also keeps the earliest error from being replaced by a later one.
    if (error_) return {};
    auto value = reader_->required_string(name);
    if (!value) {
      error_ = std::move(value.error());
      return {};
    }
    return std::move(*value);
  }

  bool boolean(std::string_view name) {
    if (error_) return false;
    auto value = reader_->required_bool(name);
    if (!value) {
      error_ = std::move(value.error());
      return false;
    }
    return *value;
  }

  // An absent field and a failed read both come back as no value here. Only finish can tell them
  // apart, so the result must not be used before it.
  std::optional<std::uint32_t> optional_u32(std::string_view name) {
    if (error_) return std::nullopt;
    auto value = reader_->optional_uint<std::uint32_t>(name);
    if (!value) {
      error_ = std::move(value.error());
      return std::nullopt;
    }
    return *value;
  }

  std::uint32_t u32(std::string_view name) {
    // The 0 is a filler and not a default. A stored 0 looks the same to the caller until finish
    // has checked for an error.
    if (error_) return 0;
    auto value = reader_->required_uint<std::uint32_t>(name);
    if (!value) {
      error_ = std::move(value.error());
      return 0;
    }
    return *value;
  }

  // Reads the field as text first and then parses it, so a missing field keeps the reader's own
  // error and only text that is present but malformed gets the UUID message.
  Uuid uuid(std::string_view name) {
    const std::string value = text(name);
    if (error_) return {};
    auto id = parse_uuid(value);
    if (!id) {
      error_ = "invalid value: not a UUID in field `" + std::string(name) + "`";
      return {};
    }
    return *id;
  }

  // The change, or the first failure of the reads that built it.
  std::expected<LocalChange, json::Error> finish(LocalChange change) && {
    if (error_) return std::unexpected(std::move(*error_));
    return change;
  }

 private:
  // Engaged unless the constructor failed. Once error_ is set it is never cleared, and no method
  // reads through reader_ again.
  std::optional<Reader> reader_;
  std::optional<json::Error> error_;
};

// The fields of a variant that gained a trailing optional field: a body in
// the array form written before it has one element fewer and reads as before.
std::span<const std::string_view> fields_for(const json::Json& body, std::span<const std::string_view> fields) {
  // With the four SetFlag fields, an array of three elements gets the first three names and an
  // array of four gets them all. Bodies in object form take the full list, as does an array of any
  // other length, which is left for the reader to judge.
  if (body.is_array() && body.size() + 1 == fields.size()) return fields.first(fields.size() - 1);
  return fields;
}

// Picks the field list and the change type by name. A new kind of change needs a branch here, an
// entry in kVariantNames and an overload in ChangeWriter, all with the same name and fields. The
// order within each list matters too, because a body in array form has no keys to go by.
std::expected<LocalChange, json::Error> read_variant(std::string_view name, const json::Json& body) {
  // The optional expected UIDVALIDITY comes last, so rows written without it read as before.
  static constexpr std::array<std::string_view, 4> kSetFlag = {"message_id", "flag", "value", "expected_uid_validity"};
  static constexpr std::array<std::string_view, 3> kMove = {"message_id", "to_mailbox_id", "expected_uid_validity"};
  static constexpr std::array<std::string_view, 2> kCopy = {"message_id", "to_mailbox_id"};
  static constexpr std::array<std::string_view, 2> kDelete = {"message_id", "expected_uid_validity"};
  static constexpr std::array<std::string_view, 1> kMessageOnly = {"message_id"};
  static constexpr std::array<std::string_view, 2> kCreate = {"account_id", "name"};
  static constexpr std::array<std::string_view, 2> kRename = {"mailbox_id", "new_name"};
  static constexpr std::array<std::string_view, 1> kMailboxOnly = {"mailbox_id"};

  if (name == "SetFlag") {
    VariantFields fields(body, fields_for(body, kSetFlag), "variant LocalChange::SetFlag");
    // Initialisers inside braces are evaluated from left to right, so the reads follow the order
    // of the field list and the earliest bad field is the one reported. Ordinary function
    // arguments would give no such guarantee.
    change::SetFlag change{fields.uuid("message_id"), fields.text("flag"), fields.boolean("value"),
                           fields.optional_u32("expected_uid_validity")};
    return std::move(fields).finish(std::move(change));
  }
  if (name == "Move") {
    VariantFields fields(body, fields_for(body, kMove), "variant LocalChange::Move");
    // Reads into locals one statement at a time to fix the order. The values may be fillers at
    // this point; finish decides whether the change is returned.
    const Uuid message_id = fields.uuid("message_id");
    const Uuid to_mailbox = fields.uuid("to_mailbox_id");
    const auto expected = fields.optional_u32("expected_uid_validity");
    return std::move(fields).finish(change::Move{message_id, to_mailbox, expected});
  }
  if (name == "Copy") {
    VariantFields fields(body, kCopy, "variant LocalChange::Move");
    const Uuid message_id = fields.uuid("message_id");
    const Uuid to_mailbox = fields.uuid("to_mailbox_id");
    return std::move(fields).finish(change::Copy{message_id, to_mailbox});
  }
  if (name == "Delete") {
    VariantFields fields(body, fields_for(body, kDelete), "variant LocalChange::Delete");
    const Uuid message_id = fields.uuid("message_id");
    const auto expected = fields.optional_u32("expected_uid_validity");
    return std::move(fields).finish(change::Delete{message_id, expected});
  }
  if (name == "SaveDraft") {
    VariantFields fields(body, kMessageOnly, "variant LocalChange::Delete");
    const Uuid message_id = fields.uuid("message_id");
    return std::move(fields).finish(change::SaveDraft{message_id});
  }
  if (name == "CreateFolder") {
    VariantFields fields(body, kCreate, "variant LocalChange::CreateFolder");
    change::CreateFolder change{fields.uuid("account_id"), fields.text("name")};
    return std::move(fields).finish(std::move(change));
  }
  if (name == "RenameFolder") {
    VariantFields fields(body, kRename, "variant LocalChange::RenameFolder");
    change::RenameFolder change{fields.uuid("mailbox_id"), fields.text("new_name")};
    return std::move(fields).finish(std::move(change));
  }
  if (name == "DeleteFolder") {
    VariantFields fields(body, kMailboxOnly, "variant LocalChange::DeleteFolder");
    const Uuid mailbox_id = fields.uuid("mailbox_id");
    return std::move(fields).finish(change::DeleteFolder{mailbox_id});
  }
  if (name == "RemoveReplacedDraft") {
    // This change names its target by mailbox text, UIDVALIDITY and UID instead of a local message
    // id. All four fields are required, so the shorter array form is not allowed for here.
    static constexpr std::array<std::string_view, 4> kReplacedDraft = {"mailbox", "uid_validity", "uid",
                                                                       "new_message_id"};
    VariantFields fields(body, kReplacedDraft, "variant LocalChange::RemoveReplacedDraft");
    change::RemoveReplacedDraft change;
    change.mailbox = fields.text("mailbox");
    change.uid_validity = fields.u32("uid_validity");
    change.uid = fields.u32("uid");
    change.new_message_id = fields.text("new_message_id");
    return std::move(fields).finish(std::move(change));
  }
  // A name from outside the list is an error, not a change that is skipped. In pending_changes
  // such a row ends up being retired.
  return std::unexpected(std::string("unknown variant of enum LocalChange"));
}

std::expected<LocalChange, json::Error> read_local_change(const json::Json& value) {
  // A change is an object with exactly one key, its kind, as in
  // {"DeleteFolder":{"mailbox_id":"..."}}. Every kind has a body, so a bare string is refused, as
  // are an empty object and one with two keys.
  if (!value.is_object() || value.size() != 1) return std::unexpected(json::invalid_type(value, "enum LocalChange"));
  const auto entry = value.begin();
  const std::string& name = entry.key();
  const json::Json& body = entry.value();
  return read_variant(name, body);
}

// Visitor that writes the fields of one change between the braces encode_local_change_json has
// already opened. It borrows the writer and never finishes it. std::visit needs an overload for
// every alternative, so a new kind of change does not compile until it is added here. The keys and
// their order match the lists in read_variant.
struct ChangeWriter {
  detail::JsonWriter& out;
  // The caller passes first for the opening key of a body, which has no comma before it; later
  // keys leave it out.
  void id(std::string_view key, const Uuid& value, bool first = false) {
    out.key(key, first);
    out.string(value.to_string());
  }
  // Written only when known, so a change without one reads as it always did.
  void expected(const std::optional<std::uint32_t>& value) {
    if (!value) return;
    // Written as a later key, which holds because each overload that calls this has already
    // written message_id.
    out.key("expected_uid_validity");
    out.raw(std::to_string(*value));
  }
  void operator()(const change::SetFlag& c) {
    id("message_id", c.message_id, true);
    out.key("flag");
    out.string(c.flag);
    out.key("value");
    out.boolean(c.value);
    expected(c.expected_uid_validity);
  }
  void operator()(const change::Move& c) {
    id("message_id", c.message_id, true);
    id("to_mailbox_id", c.to_mailbox_id);
    expected(c.expected_uid_validity);
  }
  void operator()(const change::Copy& c) {
    id("message_id", c.message_id, true);
    id("to_mailbox_id", c.to_mailbox_id);
  }
  void operator()(const change::Delete& c) {
    id("message_id", c.message_id, true);
    expected(c.expected_uid_validity);
  }
  void operator()(const change::SaveDraft& c) { id("message_id", c.message_id, true); }
  void operator()(const change::CreateFolder& c) {
    id("account_id", c.account_id, true);
    out.key("name");
    out.string(c.name);
  }
  void operator()(const change::RenameFolder& c) {
    id("mailbox_id", c.mailbox_id, true);
    out.key("new_name");
    out.string(c.new_name);
  }
  void operator()(const change::DeleteFolder& c) { id("mailbox_id", c.mailbox_id, true); }
  void operator()(const change::RemoveReplacedDraft& c) {
    out.key("mailbox", true);
    out.string(c.mailbox);
    out.key("uid_validity");
    out.uint(c.uid_validity);
    out.key("uid");
    out.uint(c.uid);
    out.key("new_message_id");
    out.string(c.new_message_id);
  }
};

// One table row as read, before any id is parsed or any sealed value opened. The sealed fields
// hold raw bytes in strings, and last_error_sealed is empty when the column is null, as it is for
// a newly queued change.
struct RawChangeRow {
  std::string id;
  std::string account_id;
  std::string change_sealed;
  std::int64_t attempts = 0;
  std::int64_t created_at = 0;
  std::optional<std::string> last_error_sealed;
};

// Sealing and opening both get their key, kind and area from here, so the two sides cannot drift
// apart. What differs between calls is the change id and the field name.
detail::FieldSealer sealer(const ChangeQueueStore& store) {
  return {store.domain_key.view(), kKind, detail::kTargetChangeQueue, kArea};
}

MailError change_queue_not_found() {
  return with_message(detail::store_failure(kArea, "not_found"), "This pending change is no longer queued.");
}

// Rebuilds a change from its raw row and stops at the first part that fails. The id has to be
// parsed first, because opening either sealed field needs it. An unreadable last error fails the
// whole row, even if the change itself could still be opened.
Result<QueuedChange> decode_change_row(const ChangeQueueStore& store, const RawChangeRow& row) {
  const detail::FieldSealer fields = sealer(store);
  QueuedChange queued{};
  auto id = parse_uuid(row.id);
  if (!id) return std::unexpected(detail::store_failure(kArea, "id_unparseable"));
  queued.id = *id;
  if (row.last_error_sealed) {
    auto text = fields.open(queued.id, kLastErrorField, *row.last_error_sealed);
    if (!text) return std::unexpected(text.error());
    auto error = decode_mail_error_json(kArea, *text);
    if (!error) return std::unexpected(error.error());
    queued.last_error = std::move(*error);
  }
  auto account_id = parse_uuid(row.account_id);
  if (!account_id) return std::unexpected(detail::store_failure(kArea, "account_id_unparseable"));
  queued.account_id = *account_id;
  auto change_text = fields.open(queued.id, kChangeField, row.change_sealed);
  if (!change_text) return std::unexpected(change_text.error());
  auto change = decode_local_change_json(*change_text);
  if (!change) return std::unexpected(change.error());
  queued.change = std::move(*change);
  // The column holds 64-bit integers but the count is 32 bits wide. 4294967295 passes, while -1
  // and 4294967296 are refused instead of being wrapped by the cast.
  if (row.attempts < 0 || row.attempts > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(detail::store_failure(kArea, "attempts_out_of_range"));
  }
  queued.attempts = static_cast<std::uint32_t>(row.attempts);
  queued.created_at = row.created_at;
  return queued;
}

// A queued row that no longer decodes, found by a listing.
struct UnreadableChange {
  std::int64_t rowid = 0;
  std::optional<Uuid> id;  // none when the id itself is unreadable
  MailError error;
};

// Takes an unreadable change out of the replay for good, with the decoding
// error as its last error (when its id can still bind one), so that the
// account's other changes go on. The row stays in the table; only its id and
// the error's diagnostic are logged, never the change.
void retire_unreadable_change(const ChangeQueueStore& store, const LockedConnection& conn,
                              const UnreadableChange& change) {
  // Stays empty when the id is unreadable or when encoding or sealing the error fails. None of
  // these stops the retirement, since taking the row out of the replay matters more than storing
  // the reason.
  std::optional<std::string> sealed_error;
  if (change.id) {
    auto json = encode_mail_error_json(kArea, change.error);
    if (json) {
      auto sealed = sealer(store).seal(*change.id, kLastErrorField, *json);
      if (sealed) sealed_error = std::move(*sealed);
    }
  }
  log::warn(detail::kTargetChangeQueue, "store.change_queue.unreadable_change_retired",
            {{"change", change.id ? change.id->to_string() : std::string()},
             {"error", change.error.diagnostic.value_or("")}});
  // An attempt count that is out of range or below the replay's bound
  // becomes the bound; a larger one is kept.
  auto stmt = Statement::prepare(conn.get(),
                                 "UPDATE change_queue SET attempts = CASE WHEN attempts BETWEEN ?1 AND 4294967295 "
                                 "THEN attempts ELSE ?1 END, last_error_sealed = COALESCE(?2, last_error_sealed) "
                                 "WHERE rowid = ?3");
  if (!stmt) {
    (void)logged("failure_failed", stmt.error().text);
    return;
  }
  // With no sealed error the second parameter is null, and COALESCE then leaves the stored last
  // error as it was. The row is found by rowid because its id may be the very part that cannot be
  // read.
  const SqlResult<void> binds[] = {stmt->bind_int64(1, kReplayAttemptBound),
                                   stmt->bind_optional_blob_text(2, sealed_error), stmt->bind_int64(3, change.rowid)};
  for (const auto& b : binds) {
    if (!b) {
      (void)logged("failure_failed", b.error().text);
      return;
    }
  }
  // Failures in this function are logged and not returned, so one bad row cannot make the listing
  // fail. If the update did not happen, the row keeps its count and the next listing can meet it
  // again.
  if (auto ran = stmt->run(); !ran) (void)logged("failure_failed", ran.error().text);
}

}  // namespace

std::string_view local_change_variant_name(const LocalChange& change) { return kVariantNames[change.index()]; }

// Gives an object with the kind as its only key. A Delete with a known UIDVALIDITY of 7 becomes
// {"Delete":{"message_id":"...","expected_uid_validity":7}}; without one the last key is left out
// entirely.
Result<std::string> encode_local_change_json(const LocalChange& change) {
  detail::JsonWriter out;
  out.raw('{');
  out.key(local_change_variant_name(change), true);
  out.raw('{');
  std::visit(ChangeWriter{out}, change);
  // Closes the body first and then the outer object. The visitor writes no braces of its own.
  out.raw("}}");
  auto text = std::move(out).finish();
  if (!text) return std::unexpected(detail::json_encode_failed(kArea, text.error()));
  return std::move(*text);
}

// Reverses encode_local_change_json, and also takes bodies in array form. Bad JSON and a
// well-formed value that is not a known change are both returned as decode failures of this area.
Result<LocalChange> decode_local_change_json(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(detail::json_decode_failed(kArea, value.error()));
  auto change = read_local_change(*value);
  if (!change) return std::unexpected(detail::json_decode_failed(kArea, change.error()));
  return std::move(*change);
}

// Queues a change and returns its new id, which the caller needs to resolve it or record a
// failure. The same change queued twice gives two rows, since each call makes its own id.
Result<Uuid> enqueue_change(const ChangeQueueStore& store, const Uuid& account_id, const LocalChange& change,
                            std::int64_t now) {
  // The id is made before sealing because the sealed text is tied to it; the row must be stored
  // under this same id or it cannot be opened again.
  const Uuid id = new_uuid_v4();
  auto json = encode_local_change_json(change);
  if (!json) return std::unexpected(json.error());
  auto sealed = sealer(store).seal(id, kChangeField, *json);
  if (!sealed) return std::unexpected(sealed.error());

  // Encoding and sealing are finished before the lock is taken, so a failure there leaves the
  // database untouched and other users of the connection wait only for the insert.
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(),
                                 "INSERT INTO change_queue (id, account_id, change_sealed, attempts, created_at, "
                                 "last_error_sealed) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!stmt) return std::unexpected(logged("insert_failed", stmt.error().text));
  // The numbers match the placeholders in the INSERT. A new change starts with 0 attempts and a
  // null last error. All binds are made before the loop checks them, and the first failure in this
  // order is the one returned.
  const SqlResult<void> binds[] = {stmt->bind_text(1, id.to_string()), stmt->bind_text(2, account_id.to_string()),
                                   stmt->bind_blob_text(3, *sealed),   stmt->bind_int64(4, 0),
                                   stmt->bind_int64(5, now),           stmt->bind_null(6)};
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("insert_failed", b.error().text));
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(logged("insert_failed", ran.error().text));
  return id;
}

// Lists up to limit changes of one account with fewer than attempt_bound attempts; with a bound of
// 5, a change that failed 4 times is still listed and one that failed 5 times is not. Changes with
// the same creation time are ordered by rowid. Unreadable rows count towards limit, so a result
// may be shorter than limit, or empty, while other changes still wait.
Result<std::vector<QueuedChange>> pending_changes(const ChangeQueueStore& store, const Uuid& account_id,
                                                  std::uint32_t attempt_bound, std::uint32_t limit) {
  LockedConnection conn = store.db->lock();
  std::vector<QueuedChange> changes;
  // Unreadable rows are collected here and updated later, so that the table is not changed while
  // the SELECT is still stepping through it.
  std::vector<UnreadableChange> unreadable;
  {
    auto stmt =
        Statement::prepare(conn.get(),
                           "SELECT id, account_id, change_sealed, attempts, created_at, last_error_sealed, rowid FROM "
                           "change_queue WHERE account_id = ?1 AND attempts < ?2 ORDER BY created_at, rowid LIMIT ?3");
    if (!stmt) return std::unexpected(logged("prepare_failed", stmt.error().text));
    const SqlResult<void> binds[] = {stmt->bind_text(1, account_id.to_string()), stmt->bind_int64(2, attempt_bound),
                                     stmt->bind_int64(3, limit)};
    for (const auto& b : binds) {
      if (!b) return std::unexpected(logged("query_failed", b.error().text));
    }
    for (;;) {
      auto more = stmt->step();
      // A failing step ends the listing with an error, since it is not tied to one row. Only
      // failures to read or decode a single row are set aside below.
      if (!more) return std::unexpected(logged("query_failed", more.error().text));
      if (!*more) break;
      // Read on its own before the other columns, because it is what a bad row is retired by.
      // Without it the row could not be addressed, so a failure here ends the listing.
      auto rowid = stmt->column_int64(6);
      if (!rowid) return std::unexpected(logged("row_failed", rowid.error().text));
      // The column reads are checked together at finish, in the same way as VariantFields. raw
      // must not be used until finish has returned it.
      RowReader read(*stmt);
      RawChangeRow raw;
      raw.id = read.text(0);
      raw.account_id = read.text(1);
      raw.change_sealed = read.blob(2);
      raw.attempts = read.int64(3);
      raw.created_at = read.int64(4);
      raw.last_error_sealed = read.optional_blob(5);
      auto row = std::move(read).finish(std::move(raw));
      if (!row) {
        // The columns could not be read, so no id is known. This row will be retired by rowid
        // alone, without an error stored in it.
        unreadable.push_back({*rowid, std::nullopt, logged("row_failed", row.error().text)});
        continue;
      }
      auto decoded = decode_change_row(store, *row);
      if (!decoded) {
        // The id is parsed again because it may or may not be what failed. If it parses, the
        // decoding error can be sealed under it; if not, the row is retired without one.
        unreadable.push_back({*rowid, parse_uuid(row->id), std::move(decoded.error())});
        continue;
      }
      changes.push_back(std::move(*decoded));
    }
  }
  // Runs after the block above has ended the SELECT statement, but under the same lock, so the
  // rowids still refer to the rows just read.
  for (const UnreadableChange& change : unreadable) retire_unreadable_change(store, conn, change);
  return changes;
}

// Deletes a change for good once it is dealt with. A second call for the same id reports
// not_found, because no row is left to delete.
Result<void> resolve_change(const ChangeQueueStore& store, const Uuid& change_id) {
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(), "DELETE FROM change_queue WHERE id = ?1");
  if (!stmt) return std::unexpected(logged("resolve_failed", stmt.error().text));
  if (auto b = stmt->bind_text(1, change_id.to_string()); !b) {
    return std::unexpected(logged("resolve_failed", b.error().text));
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(logged("resolve_failed", ran.error().text));
  // A DELETE that matches nothing is a success in SQL, so the row count is what shows that the
  // change was gone. It has to be read before another statement on this connection replaces it.
  if (changed_rows(conn.get()) == 0) return std::unexpected(change_queue_not_found());
  return {};
}

// Stores the error without touching attempts, so the change stays just as eligible for
// pending_changes as before. record_change_failure is the one to use when the failure should count
// against the bound. The new error replaces the old one; no history is kept.
Result<void> record_change_error(const ChangeQueueStore& store, const Uuid& change_id, const MailError& error) {
  auto json = encode_mail_error_json(kArea, error);
  if (!json) return std::unexpected(json.error());
  auto sealed = sealer(store).seal(change_id, kLastErrorField, *json);
  if (!sealed) return std::unexpected(sealed.error());

  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(), "UPDATE change_queue SET last_error_sealed = ?1 WHERE id = ?2");
  if (!stmt) return std::unexpected(logged("failure_failed", stmt.error().text));
  const SqlResult<void> binds[] = {stmt->bind_blob_text(1, *sealed), stmt->bind_text(2, change_id.to_string())};
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("failure_failed", b.error().text));
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(logged("failure_failed", ran.error().text));
  if (changed_rows(conn.get()) == 0) return std::unexpected(change_queue_not_found());
  return {};
}

// Stores the error, adds one to attempts and returns the new count: a change with 2 attempts gives
// 3. Once the count reaches the bound passed to pending_changes, the change is no longer listed,
// but its row stays until resolve_change removes it.
Result<std::uint32_t> record_change_failure(const ChangeQueueStore& store, const Uuid& change_id,
                                            const MailError& error) {
  auto json = encode_mail_error_json(kArea, error);
  if (!json) return std::unexpected(json.error());
  auto sealed = sealer(store).seal(change_id, kLastErrorField, *json);
  if (!sealed) return std::unexpected(sealed.error());
  const std::string id_text = change_id.to_string();

  // One lock covers both the update and the read that follows, so the count returned is the one
  // this call produced and not one raised again by another user of the connection.
  LockedConnection conn = store.db->lock();
  {
    // The addition is done inside the statement, so no count read earlier can overwrite a newer
    // one. Error and count change together in a single update, so neither is stored without the
    // other.
    auto stmt = Statement::prepare(
        conn.get(), "UPDATE change_queue SET attempts = attempts + 1, last_error_sealed = ?1 WHERE id = ?2");
    if (!stmt) return std::unexpected(logged("failure_failed", stmt.error().text));
    const SqlResult<void> binds[] = {stmt->bind_blob_text(1, *sealed), stmt->bind_text(2, id_text)};
    for (const auto& b : binds) {
      if (!b) return std::unexpected(logged("failure_failed", b.error().text));
    }
    if (auto ran = stmt->run(); !ran) return std::unexpected(logged("failure_failed", ran.error().text));
    if (changed_rows(conn.get()) == 0) return std::unexpected(change_queue_not_found());
  }
  // By now the update has been made. An error from here on means only that the new count could not
  // be reported, so calling again would count the same failure twice.
  auto stmt = Statement::prepare(conn.get(), "SELECT attempts FROM change_queue WHERE id = ?1");
  if (!stmt) return std::unexpected(logged("attempts_read_failed", stmt.error().text));
  if (auto b = stmt->bind_text(1, id_text); !b) return std::unexpected(logged("attempts_read_failed", b.error().text));
  auto row = stmt->step();
  if (!row) return std::unexpected(logged("attempts_read_failed", row.error().text));
  if (!*row) return std::unexpected(logged("attempts_read_failed", "row vanished after update"));
  auto attempts = stmt->column_int64(0);
  if (!attempts) return std::unexpected(logged("attempts_read_failed", attempts.error().text));
  // The same range rule as in decode_change_row: the stored number is checked as 64 bits before it
  // is narrowed to 32.
  if (*attempts < 0 || *attempts > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(detail::store_failure(kArea, "attempts_out_of_range"));
  }
  return static_cast<std::uint32_t>(*attempts);
}

}  // namespace larkspine::mail::store
