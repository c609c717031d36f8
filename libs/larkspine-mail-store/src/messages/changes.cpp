// The cache's side of a change the user made on the server: the row's flags
// rewritten, or the row marked deleted, so that an offline listing shows the
// message as the user left it.

#include "larkspine/mail/store/messages.hpp"
#include "messages/internal.hpp"
#include "sql/statement.hpp"
#include "sql/statement_cache.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

using namespace detail;

// Fixes the target and area, so a caller gives just the failure word and the database's own text.
MailError logged(std::string_view word, std::string_view underlying) {
  return logged_store_failure(kTargetMessages, kMessagesArea, word, underlying);
}

}  // namespace

// Encoding and sealing come before the lock, so an encoding or sealing failure never touches the
// database. The sealed JSON holds the full flag set, including answered and keywords; seen,
// flagged, deleted and draft are also written to plain columns in the same UPDATE, which keeps the
// two forms in step.
Result<void> set_cached_flags(const MessagesStore& store, const Uuid& id, const Flags& flags, std::int64_t now) {
  auto json = encode_flags_json(flags);
  if (!json) return std::unexpected(json.error());
  // Sealed under the row's id and the flags label, the same pair decode_message_row opens it with.
  auto sealed = message_fields(store).seal(id, kFlagsField, *json);
  if (!sealed) return std::unexpected(sealed.error());

  LockedConnection conn = store.db->lock();
  auto stmt = conn.statements().acquire(
      "UPDATE messages SET flags_sealed = ?1, flag_seen = ?2, flag_flagged = ?3, flag_deleted = ?4, flag_draft = ?5, "
      "updated_at = ?6 WHERE id = ?7");
  if (!stmt) return std::unexpected(logged("flags_update_failed", stmt.error().text));
  const SqlResult<void> binds[] = {
      stmt->bind_blob_text(1, *sealed),           stmt->bind_int64(2, flags.seen ? 1 : 0),
      stmt->bind_int64(3, flags.flagged ? 1 : 0), stmt->bind_int64(4, flags.deleted ? 1 : 0),
      stmt->bind_int64(5, flags.draft ? 1 : 0),   stmt->bind_int64(6, now),
      stmt->bind_text(7, id.to_string()),
  };
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("flags_update_failed", b.error().text));
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(logged("flags_update_failed", ran.error().text));
  // No changed row means no row has this id. The count belongs to the connection, so it is read
  // before the lock is released.
  if (changed_rows(conn.get()) == 0) return std::unexpected(store_failure(kMessagesArea, "not_found"));
  return {};
}

// Keeps the first deletion time when called again: with now = 100 and later 250, deleted_at stays
// 100 while updated_at becomes 250. The row itself remains, and get_message still returns it.
Result<void> mark_message_deleted(const MessagesStore& store, const Uuid& id, std::int64_t now) {
  LockedConnection conn = store.db->lock();
  auto stmt = conn.statements().acquire(
      "UPDATE messages SET deleted_at = coalesce(deleted_at, ?1), updated_at = ?1 WHERE id = ?2");
  if (!stmt) return std::unexpected(logged("delete_mark_failed", stmt.error().text));
  const SqlResult<void> binds[] = {stmt->bind_int64(1, now), stmt->bind_text(2, id.to_string())};
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("delete_mark_failed", b.error().text));
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(logged("delete_mark_failed", ran.error().text));
  if (changed_rows(conn.get()) == 0) return std::unexpected(store_failure(kMessagesArea, "not_found"));
  return {};
}

}  // namespace larkspine::mail::store
