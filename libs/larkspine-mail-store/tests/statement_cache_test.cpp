#include <sqlite3.h>

#include "sql/statement.hpp"
#include "sql/statement_cache.hpp"
#include "store_fixture.hpp"

namespace larkspine::mail::store::testing {
namespace {

class StatementCacheTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec_sql(db_, "CREATE TABLE notes (name TEXT UNIQUE NOT NULL)");
  }
  // Runs the cached insert of `name`; its result.
  SqlResult<void> insert(const LockedConnection& conn, std::string_view name) {
    auto stmt = conn.statements().acquire("INSERT INTO notes (name) VALUES (?1)");
    if (!stmt) return std::unexpected(stmt.error());
    EXPECT_TRUE(stmt->cached());
    if (auto bound = stmt->bind_text(1, name); !bound) return bound;
    return stmt->run();
  }
};

// A cached statement whose step failed (constraint, SQLITE_BUSY from another
// connection's write) is handed back reset and serves the next use.
TEST_F(StatementCacheTest, ReusedAfterAFailedStep) {
  auto other = open_database(dir_->path() / "data", key_view(master_));
  ASSERT_TRUE(other.has_value());
  {
    LockedConnection conn = db_->lock();
    ASSERT_TRUE(insert(conn, "first").has_value());
    auto duplicate = insert(conn, "first");
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_UNIQUE);

    LockedConnection writer = (*other)->lock();
    ASSERT_TRUE(exec_single(writer.get(), "BEGIN IMMEDIATE").has_value());
    sqlite3_busy_timeout(conn.get(), 0);
    auto busy = insert(conn, "second");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().code & 0xff, SQLITE_BUSY);
    ASSERT_TRUE(exec_single(writer.get(), "COMMIT").has_value());
    sqlite3_busy_timeout(conn.get(), kBusyTimeoutMs);

    ASSERT_TRUE(insert(conn, "second").has_value());
    EXPECT_EQ(conn.statements().size(), 1U);
  }
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM notes"), 2);
}

// Handed back, a statement keeps neither its bound values nor an unfinished
// read: the next use starts from the first row with every parameter NULL.
TEST_F(StatementCacheTest, HandedBackClearedAndReset) {
  exec_sql(db_, "INSERT INTO notes (name) VALUES ('a'), ('b')");
  constexpr std::string_view kSql = "SELECT name, ?1 IS NULL FROM notes ORDER BY name";
  LockedConnection conn = db_->lock();
  sqlite3_stmt* raw = nullptr;
  {
    auto stmt = conn.statements().acquire(kSql);
    ASSERT_TRUE(stmt.has_value());
    raw = stmt->raw();
    ASSERT_TRUE(stmt->bind_text(1, "secret").has_value());
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->column_int64(1), 0);
  }
  EXPECT_EQ(sqlite3_stmt_busy(raw), 0);
  auto again = conn.statements().acquire(kSql);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->raw(), raw);
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(*again->column_text(0), "a");
  EXPECT_EQ(*again->column_int64(1), 1);
}

// The same text asked for while its statement is in use (a nested use) gets
// a statement of its own; both run, and only the first goes back to the cache.
TEST_F(StatementCacheTest, NestedUseGetsItsOwnStatement) {
  LockedConnection conn = db_->lock();
  constexpr std::string_view kSql = "SELECT count(*) FROM notes";
  auto outer = conn.statements().acquire(kSql);
  auto inner = conn.statements().acquire(kSql);
  ASSERT_TRUE(outer.has_value() && inner.has_value());
  EXPECT_TRUE(outer->cached());
  EXPECT_FALSE(inner->cached());
  EXPECT_NE(outer->raw(), inner->raw());
  ASSERT_TRUE(*outer->step());
  ASSERT_TRUE(*inner->step());
  EXPECT_EQ(conn.statements().size(), 1U);
}

}  // namespace
}  // namespace larkspine::mail::store::testing
