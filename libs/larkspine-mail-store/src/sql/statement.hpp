// Thin checked layer over SQLite statements: every call reports its failure
// as a value carrying SQLite's own text (for log events only).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace larkspine::mail::store {

// An SQLite failure or a column of the wrong storage class. `text` goes only
// into log events, never into a diagnostic.
struct SqlError {
  int code = 0;
  std::string text;
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

// The connection's current error as an SqlError.
[[nodiscard]] SqlError last_sql_error(sqlite3* db);

// A prepared statement, finalized on destruction; one taken from a
// StatementCache is reset, its parameters cleared, and handed back instead.
class Statement {
 public:
  // The cache's hold on one of its statements.
  struct CacheSlot {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  [[nodiscard]] static SqlResult<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] SqlResult<void> bind_text(int index, std::string_view value);
  [[nodiscard]] SqlResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
  // Binds the bytes of a text as a BLOB (sealed values are JSON text stored as BLOBs).
  [[nodiscard]] SqlResult<void> bind_blob_text(int index, std::string_view value);
  [[nodiscard]] SqlResult<void> bind_int64(int index, std::int64_t value);
  [[nodiscard]] SqlResult<void> bind_null(int index);
  [[nodiscard]] SqlResult<void> bind_optional_int64(int index, std::optional<std::int64_t> value);
  [[nodiscard]] SqlResult<void> bind_optional_text(int index, const std::optional<std::string>& value);
  [[nodiscard]] SqlResult<void> bind_optional_blob_text(int index, const std::optional<std::string>& value);

  // The same binds without a copy: SQLite reads the caller's bytes in place,
  // so they must stay alive and unchanged until this Statement is released
  // (destroyed). Saves the copy into SQLite's heap and its wipe when it is
  // freed; for the write path's large values. Temporaries are refused.
  [[nodiscard]] SqlResult<void> bind_text_in_place(int index, std::string_view value);
  [[nodiscard]] SqlResult<void> bind_blob_text_in_place(int index, std::string_view value);
  [[nodiscard]] SqlResult<void> bind_optional_text_in_place(int index, const std::optional<std::string>& value);
  [[nodiscard]] SqlResult<void> bind_optional_blob_text_in_place(int index, const std::optional<std::string>& value);
  SqlResult<void> bind_text_in_place(int, std::string&&) = delete;
  SqlResult<void> bind_blob_text_in_place(int, std::string&&) = delete;
  SqlResult<void> bind_optional_text_in_place(int, std::optional<std::string>&&) = delete;
  SqlResult<void> bind_optional_blob_text_in_place(int, std::optional<std::string>&&) = delete;

  // true when a row is ready, false at the end.
  [[nodiscard]] SqlResult<bool> step();
  // Steps until the statement is done (rows are discarded).
  [[nodiscard]] SqlResult<void> run();
  void reset() noexcept;
  [[nodiscard]] bool cached() const noexcept { return slot_ != nullptr; }

  // Strict column readers: the value must have the named storage class.
  // TEXT must also be valid UTF-8.
  [[nodiscard]] SqlResult<std::string> column_text(int column) const;
  [[nodiscard]] SqlResult<std::optional<std::string>> column_optional_text(int column) const;
  [[nodiscard]] SqlResult<std::string> column_blob(int column) const;
  [[nodiscard]] SqlResult<std::optional<std::string>> column_optional_blob(int column) const;
  [[nodiscard]] SqlResult<std::int64_t> column_int64(int column) const;
  [[nodiscard]] SqlResult<std::optional<std::int64_t>> column_optional_int64(int column) const;

  [[nodiscard]] sqlite3_stmt* raw() const noexcept { return stmt_; }
  [[nodiscard]] sqlite3* connection() const noexcept { return db_; }

 private:
  friend class StatementCache;
  Statement(sqlite3* db, sqlite3_stmt* stmt, CacheSlot* slot = nullptr) noexcept : db_(db), stmt_(stmt), slot_(slot) {}
  [[nodiscard]] SqlResult<void> check_bind(int rc) const;
  // Finalizes the statement, or hands a cached one back reset and cleared.
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  CacheSlot* slot_ = nullptr;
};

// Reads the columns of a statement's current row with the strict readers.
// The first failure sticks: later reads give empty values and read nothing,
// so a row is read field by field and checked once, with its first error.
class RowReader {
 public:
  explicit RowReader(const Statement& row) noexcept : row_(row) {}

  [[nodiscard]] std::string text(int column) { return read(&Statement::column_text, column); }
  [[nodiscard]] std::optional<std::string> optional_text(int column) {
    return read(&Statement::column_optional_text, column);
  }
  [[nodiscard]] std::string blob(int column) { return read(&Statement::column_blob, column); }
  [[nodiscard]] std::optional<std::string> optional_blob(int column) {
    return read(&Statement::column_optional_blob, column);
  }
  [[nodiscard]] std::int64_t int64(int column) { return read(&Statement::column_int64, column); }
  [[nodiscard]] std::optional<std::int64_t> optional_int64(int column) {
    return read(&Statement::column_optional_int64, column);
  }

  // The filled value, or the first failure of the reads that filled it.
  template <class T>
  [[nodiscard]] SqlResult<T> finish(T value) && {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  template <class T>
  T read(SqlResult<T> (Statement::*reader)(int) const, int column) {
    if (error_) return T{};
    auto value = (row_.*reader)(column);
    if (!value) {
      error_ = std::move(value.error());
      return T{};
    }
    return std::move(*value);
  }

  const Statement& row_;
  std::optional<SqlError> error_;
};

// Runs a batch of statements one after another; the first failure stops it.
[[nodiscard]] SqlResult<void> exec_batch(sqlite3* db, std::string_view sql);
// Prepares, runs and finalizes a single statement without parameters.
[[nodiscard]] SqlResult<void> exec_single(sqlite3* db, std::string_view sql);
// Rows changed by the connection's last INSERT, UPDATE or DELETE.
[[nodiscard]] std::int64_t changed_rows(sqlite3* db) noexcept;
[[nodiscard]] bool in_transaction(sqlite3* db) noexcept;
// Runs ROLLBACK when a transaction is open; its own failure is ignored.
void rollback_if_open(sqlite3* db) noexcept;

}  // namespace larkspine::mail::store
