#include "larkspine/mail/store/change_queue.hpp"

#include <array>
#include <limits>

#include "larkspine/mail/core/json.hpp"
#include "larkspine/mail/store/error_record.hpp"
#include "larkspine/mail/store/sql.hpp"
#include "sql/json_write.hpp"
#include "sql/sealing.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

constexpr std::string_view kArea = "change_queue";
constexpr std::string_view kKind = "change";
constexpr std::string_view kChangeField = "change";
constexpr std::string_view kLastErrorField = "last_error";

constexpr std::array<std::string_view, 8> kVariantNames = {"SetFlag",   "Move",         "Copy",         "Delete",
                                                           "SaveDraft", "CreateFolder", "RenameFolder", "DeleteFolder"};

MailError logged(std::string_view word, std::string_view underlying) {
  return detail::logged_store_failure(detail::kTargetChangeQueue, kArea, word, underlying);
}

using Reader = json::ObjectReader;

std::expected<Uuid, json::Error> read_uuid(const Reader& reader, std::string_view name) {
  auto text = reader.required_string(name);
  if (!text) return std::unexpected(text.error());
  auto id = parse_uuid(*text);
  if (!id) return std::unexpected("invalid value: not a UUID in field `" + std::string(name) + "`");
  return *id;
}

template <std::size_t N>
std::expected<Reader, json::Error> open_fields(const json::Json& value, const std::array<std::string_view, N>& fields,
                                               std::string_view record) {
  return Reader::open(value, fields, record);
}

std::expected<LocalChange, json::Error> read_variant(std::string_view name, const json::Json& body) {
  static constexpr std::array<std::string_view, 3> kSetFlag = {"message_id", "flag", "value"};
  static constexpr std::array<std::string_view, 2> kMoveCopy = {"message_id", "to_mailbox_id"};
  static constexpr std::array<std::string_view, 1> kMessageOnly = {"message_id"};
  static constexpr std::array<std::string_view, 2> kCreate = {"account_id", "name"};
  static constexpr std::array<std::string_view, 2> kRename = {"mailbox_id", "new_name"};
  static constexpr std::array<std::string_view, 1> kMailboxOnly = {"mailbox_id"};

#define LARKSPINE_TRY(var, expr)                     \
  auto var = (expr);                                 \
  if (!var) return std::unexpected(var.error())

  if (name == "SetFlag") {
    LARKSPINE_TRY(reader, open_fields(body, kSetFlag, "variant LocalChange::SetFlag"));
    LARKSPINE_TRY(message_id, read_uuid(*reader, "message_id"));
    LARKSPINE_TRY(flag, reader->required_string("flag"));
    LARKSPINE_TRY(value, reader->required_bool("value"));
    return change::SetFlag{*message_id, std::move(*flag), *value};
  }
  if (name == "Move" || name == "Copy") {
    LARKSPINE_TRY(reader, open_fields(body, kMoveCopy, "variant LocalChange::Move"));
    LARKSPINE_TRY(message_id, read_uuid(*reader, "message_id"));
    LARKSPINE_TRY(to_mailbox, read_uuid(*reader, "to_mailbox_id"));
    if (name == "Move") return change::Move{*message_id, *to_mailbox};
    return change::Copy{*message_id, *to_mailbox};
  }
  if (name == "Delete" || name == "SaveDraft") {
    LARKSPINE_TRY(reader, open_fields(body, kMessageOnly, "variant LocalChange::Delete"));
    LARKSPINE_TRY(message_id, read_uuid(*reader, "message_id"));
    if (name == "Delete") return change::Delete{*message_id};
    return change::SaveDraft{*message_id};
  }
  if (name == "CreateFolder") {
    LARKSPINE_TRY(reader, open_fields(body, kCreate, "variant LocalChange::CreateFolder"));
    LARKSPINE_TRY(account_id, read_uuid(*reader, "account_id"));
    LARKSPINE_TRY(folder, reader->required_string("name"));
    return change::CreateFolder{*account_id, std::move(*folder)};
  }
  if (name == "RenameFolder") {
    LARKSPINE_TRY(reader, open_fields(body, kRename, "variant LocalChange::RenameFolder"));
    LARKSPINE_TRY(mailbox_id, read_uuid(*reader, "mailbox_id"));
    LARKSPINE_TRY(new_name, reader->required_string("new_name"));
    return change::RenameFolder{*mailbox_id, std::move(*new_name)};
  }
  if (name == "DeleteFolder") {
    LARKSPINE_TRY(reader, open_fields(body, kMailboxOnly, "variant LocalChange::DeleteFolder"));
    LARKSPINE_TRY(mailbox_id, read_uuid(*reader, "mailbox_id"));
    return change::DeleteFolder{*mailbox_id};
  }
#undef LARKSPINE_TRY
  return std::unexpected(std::string("unknown variant of enum LocalChange"));
}

std::expected<LocalChange, json::Error> read_local_change(const json::Json& value) {
  if (!value.is_object() || value.size() != 1) return std::unexpected(json::invalid_type(value, "enum LocalChange"));
  const auto entry = value.begin();
  const std::string& name = entry.key();
  const json::Json& body = entry.value();
  return read_variant(name, body);
}

struct ChangeWriter {
  detail::JsonWriter& out;
  void id(std::string_view key, const Uuid& value, bool first = false) {
    out.key(key, first);
    out.string(value.to_string());
  }
  void operator()(const change::SetFlag& c) {
    id("message_id", c.message_id, true);
    out.key("flag");
    out.string(c.flag);
    out.key("value");
    out.boolean(c.value);
  }
  void operator()(const change::Move& c) {
    id("message_id", c.message_id, true);
    id("to_mailbox_id", c.to_mailbox_id);
  }
  void operator()(const change::Copy& c) {
    id("message_id", c.message_id, true);
    id("to_mailbox_id", c.to_mailbox_id);
  }
  void operator()(const change::Delete& c) { id("message_id", c.message_id, true); }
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
};

struct RawChangeRow {
  std::string id;
  std::string account_id;
  std::string change_sealed;
  std::int64_t attempts = 0;
  std::int64_t created_at = 0;
  std::optional<std::string> last_error_sealed;
};

Result<std::string> open(const ChangeQueueStore& store, const Uuid& id, std::string_view field,
                         std::string_view sealed) {
  auto plain = detail::open_value(store.domain_key.view(), kKind, field, id, sealed);
  if (!plain) return std::unexpected(change_queue_crypto_failed(plain.error()));
  return std::move(*plain);
}

Result<std::string> seal(const ChangeQueueStore& store, const Uuid& id, std::string_view field,
                         std::string_view plain) {
  auto sealed = detail::seal_value(store.domain_key.view(), kKind, field, id, plain);
  if (!sealed) return std::unexpected(change_queue_crypto_failed(sealed.error()));
  return std::move(*sealed);
}

Result<QueuedChange> decode_change_row(const ChangeQueueStore& store, const RawChangeRow& row) {
  QueuedChange queued{};
  auto id = parse_uuid(row.id);
  if (!id) return std::unexpected(detail::store_failure(kArea, "id_unparseable"));
  queued.id = *id;
  if (row.last_error_sealed) {
    auto text = open(store, queued.id, kLastErrorField, *row.last_error_sealed);
    if (!text) return std::unexpected(text.error());
    auto error = decode_mail_error_json(kArea, *text);
    if (!error) return std::unexpected(error.error());
    queued.last_error = std::move(*error);
  }
  auto account_id = parse_uuid(row.account_id);
  if (!account_id) return std::unexpected(detail::store_failure(kArea, "account_id_unparseable"));
  queued.account_id = *account_id;
  auto change_text = open(store, queued.id, kChangeField, row.change_sealed);
  if (!change_text) return std::unexpected(change_text.error());
  auto change = decode_local_change_json(*change_text);
  if (!change) return std::unexpected(change.error());
  queued.change = std::move(*change);
  if (row.attempts < 0 || row.attempts > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(detail::store_failure(kArea, "attempts_out_of_range"));
  }
  queued.attempts = static_cast<std::uint32_t>(row.attempts);
  queued.created_at = row.created_at;
  return queued;
}

}  // namespace

MailError change_queue_crypto_failed(const crypto::CryptoError& error) {
  return logged("crypto_failed", crypto::format_crypto_error(error));
}

MailError change_queue_not_found() {
  return with_message(detail::store_failure(kArea, "not_found"), "This pending change is no longer queued.");
}

std::string_view local_change_variant_name(const LocalChange& change) { return kVariantNames[change.index()]; }

Result<std::string> encode_local_change_json(const LocalChange& change) {
  detail::JsonWriter out;
  out.raw('{');
  out.key(local_change_variant_name(change), true);
  out.raw('{');
  std::visit(ChangeWriter{out}, change);
  out.raw("}}");
  auto text = std::move(out).finish();
  if (!text) return std::unexpected(detail::json_encode_failed(kArea, text.error()));
  return std::move(*text);
}

Result<LocalChange> decode_local_change_json(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(detail::json_decode_failed(kArea, value.error()));
  auto change = read_local_change(*value);
  if (!change) return std::unexpected(detail::json_decode_failed(kArea, change.error()));
  return std::move(*change);
}

Result<Uuid> enqueue_change(const ChangeQueueStore& store, const Uuid& account_id, const LocalChange& change,
                            std::int64_t now) {
  const Uuid id = new_uuid_v4();
  auto json = encode_local_change_json(change);
  if (!json) return std::unexpected(json.error());
  auto sealed = seal(store, id, kChangeField, *json);
  if (!sealed) return std::unexpected(sealed.error());

  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(),
                                 "INSERT INTO change_queue (id, account_id, change_sealed, attempts, created_at, "
                                 "last_error_sealed) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!stmt) return std::unexpected(logged("insert_failed", stmt.error().text));
  const SqlResult<void> binds[] = {stmt->bind_text(1, id.to_string()), stmt->bind_text(2, account_id.to_string()),
                                   stmt->bind_blob_text(3, *sealed),   stmt->bind_int64(4, 0),
                                   stmt->bind_int64(5, now),           stmt->bind_null(6)};
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("insert_failed", b.error().text));
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(logged("insert_failed", ran.error().text));
  return id;
}

Result<std::vector<QueuedChange>> pending_changes(const ChangeQueueStore& store, const Uuid& account_id,
                                                  std::uint32_t attempt_bound, std::uint32_t limit) {
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(),
                                 "SELECT id, account_id, change_sealed, attempts, created_at, last_error_sealed FROM "
                                 "change_queue WHERE account_id = ?1 AND attempts < ?2 ORDER BY created_at, id LIMIT ?3");
  if (!stmt) return std::unexpected(logged("prepare_failed", stmt.error().text));
  const SqlResult<void> binds[] = {stmt->bind_text(1, account_id.to_string()), stmt->bind_int64(2, attempt_bound),
                                   stmt->bind_int64(3, limit)};
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("query_failed", b.error().text));
  }
  std::vector<QueuedChange> changes;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(logged("query_failed", more.error().text));
    if (!*more) break;
    RawChangeRow raw;
    auto id = stmt->column_text(0);
    auto account = stmt->column_text(1);
    auto sealed = stmt->column_blob(2);
    auto attempts = stmt->column_int64(3);
    auto created = stmt->column_int64(4);
    auto last_error = stmt->column_optional_blob(5);
    for (const SqlError* error : {id ? nullptr : &id.error(), account ? nullptr : &account.error(),
                                  sealed ? nullptr : &sealed.error(), attempts ? nullptr : &attempts.error(),
                                  created ? nullptr : &created.error(), last_error ? nullptr : &last_error.error()}) {
      if (error != nullptr) return std::unexpected(logged("row_failed", error->text));
    }
    raw.id = std::move(*id);
    raw.account_id = std::move(*account);
    raw.change_sealed = std::move(*sealed);
    raw.attempts = *attempts;
    raw.created_at = *created;
    raw.last_error_sealed = std::move(*last_error);
    auto decoded = decode_change_row(store, raw);
    if (!decoded) return std::unexpected(decoded.error());
    changes.push_back(std::move(*decoded));
  }
  return changes;
}

Result<void> resolve_change(const ChangeQueueStore& store, const Uuid& change_id) {
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(), "DELETE FROM change_queue WHERE id = ?1");
  if (!stmt) return std::unexpected(logged("resolve_failed", stmt.error().text));
  if (auto b = stmt->bind_text(1, change_id.to_string()); !b) {
    return std::unexpected(logged("resolve_failed", b.error().text));
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(logged("resolve_failed", ran.error().text));
  if (changed_rows(conn.get()) == 0) return std::unexpected(change_queue_not_found());
  return {};
}

Result<std::uint32_t> record_change_failure(const ChangeQueueStore& store, const Uuid& change_id,
                                            const MailError& error) {
  auto json = encode_mail_error_json(kArea, error);
  if (!json) return std::unexpected(json.error());
  auto sealed = seal(store, change_id, kLastErrorField, *json);
  if (!sealed) return std::unexpected(sealed.error());
  const std::string id_text = change_id.to_string();

  LockedConnection conn = store.db->lock();
  {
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
  auto stmt = Statement::prepare(conn.get(), "SELECT attempts FROM change_queue WHERE id = ?1");
  if (!stmt) return std::unexpected(logged("attempts_read_failed", stmt.error().text));
  if (auto b = stmt->bind_text(1, id_text); !b) return std::unexpected(logged("attempts_read_failed", b.error().text));
  auto row = stmt->step();
  if (!row) return std::unexpected(logged("attempts_read_failed", row.error().text));
  if (!*row) return std::unexpected(logged("attempts_read_failed", "row vanished after update"));
  auto attempts = stmt->column_int64(0);
  if (!attempts) return std::unexpected(logged("attempts_read_failed", attempts.error().text));
  if (*attempts < 0 || *attempts > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(detail::store_failure(kArea, "attempts_out_of_range"));
  }
  return static_cast<std::uint32_t>(*attempts);
}

}  // namespace larkspine::mail::store
