// The connection's prepared statements of the write path, prepared once and
// reused: each use resets the statement and clears its parameters when done.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sql/statement.hpp"

struct sqlite3;

namespace larkspine::mail::store {

class StatementCache {
 public:
  // Statements kept at most; the write path uses about a dozen.
  static constexpr std::size_t kMaxStatements = 64;

  explicit StatementCache(sqlite3* db) noexcept : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // Finalizes every statement; no Statement taken from the cache may outlive it.
  ~StatementCache();

  // The cached statement for `sql`, prepared on first use. While it is in use
  // (a nested use of the same text) or when the cache is full, a statement of
  // its own is prepared and finalized as usual.
  [[nodiscard]] SqlResult<Statement> acquire(std::string_view sql);

  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  sqlite3* db_;
  std::unordered_map<std::string, Statement::CacheSlot, TextHash, std::equal_to<>> slots_;
};

}  // namespace larkspine::mail::store
