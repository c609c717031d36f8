/*
 * Wraps SQLite's prepare, bind, step and column calls so that their failures come back as SqlError
 * values. A Statement is prepared, its parameters are bound from index 1, and its columns are read
 * from index 0 while the last step() gave true. Its destructor finalizes it or, when slot_ is set,
 * returns it to the cache for the next use. The free functions at the end run SQL without
 * parameters and deal with the connection's transaction state.
 */
#include "sql/statement.hpp"

#include <sqlite3.h>

#include <utility>

#include "larkspine/mail/core/text.hpp"

namespace larkspine::mail::store {
namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    // SQLITE_NULL is the one storage class left, so it needs no case of its own.
    default:
      return "NULL";
  }
}

// For column 2 holding an integer where text was wanted, the text reads "invalid column type at
// index 2: expected TEXT, found INTEGER".
SqlError wrong_type(int column, std::string_view expected, int found) {
  std::string text = "invalid column type at index ";
  text += std::to_string(column);
  text += ": expected ";
  text += expected;
  text += ", found ";
  text += storage_class_name(found);
  return SqlError{SQLITE_MISMATCH, std::move(text)};
}

}  // namespace

SqlError last_sql_error(sqlite3* db) {
  if (db == nullptr) return SqlError{SQLITE_MISUSE, "no connection"};
  // Must run straight after the failing call, since a later call on the connection may replace
  // code and message. The extended code carries the detail: a UNIQUE violation is 2067, not the
  // primary 19, which is 2067 & 0xff.
  const int code = sqlite3_extended_errcode(db);
  std::string text = sqlite3_errmsg(db);
  text += " (code ";
  text += std::to_string(code);
  text += ")";
  return SqlError{code, std::move(text)};
}

SqlResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql needs no terminator. The tail pointer is null, so text after the
  // first statement is ignored without an error; exec_batch is the one for several statements.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_sql_error(db));
  }
  // SQLite reports OK but gives no statement for text made only of blanks or comments.
  if (stmt == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "empty statement"});
  return Statement(db, stmt);
}

// The source is left with three nulls: its destructor then finalizes a null pointer, which does
// nothing, and only one Statement ever hands the slot back.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Lets go of the current statement first; overwriting it would leak it, or leave its cache
    // slot marked in use for good.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// The uncached branch leaves stmt_ pointing at the finalized statement, so call this only where
// the object ends or its members are overwritten at once.
void Statement::release() noexcept {
  if (slot_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Ends any read it left open and drops the bound values (message text
  // among them) until the next use.
  sqlite3_reset(stmt_);
  // A reset alone keeps the parameters. Without this call an in-place bind would leave SQLite a
  // pointer to bytes the caller may free.
  sqlite3_clear_bindings(stmt_);
  // Cleared last, because from here on acquire() may lend the same statement out again.
  slot_->in_use = false;
  slot_ = nullptr;
}

// Typical failures are an index outside the statement's parameters and a bind after step() without
// a reset() in between.
SqlResult<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(last_sql_error(db_));
  return {};
}

SqlResult<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before it returns, so the caller's buffer is free
  // again after the call.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqlResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob must still be a BLOB, not NULL.
  static const std::uint8_t kEmpty = 0;
  // An empty span may have a null data(), which SQLite would bind as NULL; the byte only supplies
  // an address, and the size stays 0.
  const void* data = value.empty() ? &kEmpty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

SqlResult<void> Statement::bind_blob_text(int index, std::string_view value) {
  return bind_blob(index, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

SqlResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqlResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

SqlResult<void> Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

SqlResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

SqlResult<void> Statement::bind_optional_blob_text(int index, const std::optional<std::string>& value) {
  return value ? bind_blob_text(index, *value) : bind_null(index);
}

SqlResult<void> Statement::bind_text_in_place(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

SqlResult<void> Statement::bind_blob_text_in_place(int index, std::string_view value) {
  // A zero-length blob must still be a BLOB, not NULL.
  static const char kEmpty = 0;
  // SQLite keeps this pointer after the call returns, so kEmpty has to be static; a plain local
  // would be gone by the time of step().
  const void* data = value.empty() ? &kEmpty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_STATIC));
}

SqlResult<void> Statement::bind_optional_text_in_place(int index, const std::optional<std::string>& value) {
  return value ? bind_text_in_place(index, *value) : bind_null(index);
}

SqlResult<void> Statement::bind_optional_blob_text_in_place(int index, const std::optional<std::string>& value) {
  return value ? bind_blob_text_in_place(index, *value) : bind_null(index);
}

SqlResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_sql_error(db_));
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

// The result can be dropped: it repeats the error of the last step(), which step() has already
// reported. Bound parameters keep their values.
void Statement::reset() noexcept { sqlite3_reset(stmt_); }

SqlResult<std::string> Statement::column_text(int column) const {
  // The type is asked for before the value, since sqlite3_column_text may convert the value and
  // the type is undefined after that.
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return std::unexpected(wrong_type(column, "TEXT", type));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Read after the text pointer, so it is the length of the UTF-8 form; using it also keeps any
  // embedded zero bytes.
  const int size = sqlite3_column_bytes(stmt_, column);
  std::string text(data == nullptr ? "" : std::string_view(data, static_cast<std::size_t>(size)));
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        SqlError{SQLITE_MISMATCH, "invalid UTF-8 in TEXT column at index " + std::to_string(column)});
  }
  return text;
}

SqlResult<std::optional<std::string>> Statement::column_optional_text(int column) const {
  // NULL has to be caught here, because column_text would report it as a type mismatch.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  auto text = column_text(column);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

SqlResult<std::string> Statement::column_blob(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_BLOB) return std::unexpected(wrong_type(column, "BLOB", type));
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // SQLite gives a null pointer for a zero-length BLOB, so this is the empty value and not an
  // error.
  if (data == nullptr) return std::string();
  return std::string(data, static_cast<std::size_t>(size));
}

SqlResult<std::optional<std::string>> Statement::column_optional_blob(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  auto blob = column_blob(column);
  if (!blob) return std::unexpected(std::move(blob.error()));
  return std::optional<std::string>(std::move(*blob));
}

SqlResult<std::int64_t> Statement::column_int64(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) return std::unexpected(wrong_type(column, "INTEGER", type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

SqlResult<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto value = column_int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

// Statements before the failing one keep their effect unless a transaction surrounds the batch.
SqlResult<void> exec_batch(sqlite3* db, std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message is copied before it is freed; it may be null, and then the generic text for rc is
  // used.
  std::string error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  error += " (code ";
  error += std::to_string(rc);
  error += ")";
  return std::unexpected(SqlError{rc, std::move(error)});
}

SqlResult<void> exec_single(sqlite3* db, std::string_view sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

// Read it right after the statement of interest: a SELECT leaves the earlier count in place, while
// an UPDATE that matches no row sets it to 0.
std::int64_t changed_rows(sqlite3* db) noexcept { return sqlite3_changes64(db); }

// SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK, so 0 means a
// transaction is open.
bool in_transaction(sqlite3* db) noexcept { return db != nullptr && sqlite3_get_autocommit(db) == 0; }

void rollback_if_open(sqlite3* db) noexcept {
  // Some errors, such as a full disk, can make SQLite roll back by itself; a further ROLLBACK
  // would then fail.
  if (!in_transaction(db)) return;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace larkspine::mail::store
