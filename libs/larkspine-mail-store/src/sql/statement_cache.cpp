/*
 * Finds a compiled statement by its exact SQL text, compiling it on a miss, and lends it out as a
 * Statement whose release frees the slot again.
 */
#include "sql/statement_cache.hpp"

#include <sqlite3.h>

namespace larkspine::mail::store {

StatementCache::~StatementCache() {
  for (auto& [text, slot] : slots_) sqlite3_finalize(slot.stmt);
}

SqlResult<Statement> StatementCache::acquire(std::string_view sql) {
  auto found = slots_.find(sql);
  if (found == slots_.end()) {
    // Nothing is evicted: once 64 texts are kept, a 65th is compiled on every use.
    if (slots_.size() >= kMaxStatements) return Statement::prepare(db_, sql);
    sqlite3_stmt* stmt = nullptr;
    // Persistent: SQLite keeps the statement's own memory out of the
    // connection's lookaside, which stays free for short-lived allocations.
    const int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(last_sql_error(db_));
    }
    if (stmt == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "empty statement"});
    found = slots_.emplace(std::string(sql), Statement::CacheSlot{stmt, false}).first;
  }
  Statement::CacheSlot& slot = found->second;
  if (slot.in_use) return Statement::prepare(db_, sql);
  slot.in_use = true;
  // The slot pointer stays valid while lent, since unordered_map does not move its elements when
  // it grows and no slot is erased.
  return Statement(db_, slot.stmt, &slot);
}

}  // namespace larkspine::mail::store
