// Many writes in one immediate transaction, each undone alone when it fails
// (inside its own savepoint, or by SQLite itself for a write whose one change
// is its last statement), so the others are kept.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "larkspine/mail/core/error.hpp"
#include "sql/statement.hpp"

namespace larkspine::mail::store::detail {

// Runs write(i) for every index of `results` on the locked connection and
// stores its result there. `failed(word, text)` makes the logged error of a
// transaction step ("transaction_failed", "commit_failed"). When SQLite ends
// the transaction itself (disk full, I/O), the writes it held are lost: their
// results become that failure and a new transaction is opened for the rest.
//
// `before_commit()` runs after the last write, inside the transaction and
// outside every savepoint; when it returns false the whole transaction is
// rolled back and the results are left as the writes gave them.
struct CommitAlways {
  bool operator()() const noexcept { return true; }
};

enum class ItemScope {
  // Each write in its own savepoint, rolled back to when it fails.
  Savepoint,
  // The write reads, then changes the database with one final statement: a
  // failing statement is undone by SQLite alone, so no savepoint is needed
  // (a savepoint copies every page the write touches into the statement
  // journal, one allocation per kilobyte).
  FinalStatement,
};

template <class T, class Write, class Failed, class BeforeCommit = CommitAlways>
void write_in_savepoints(sqlite3* db, std::span<Result<T>> results, Write&& write, Failed&& failed,
                         ItemScope scope = ItemScope::Savepoint, BeforeCommit&& before_commit = {}) {
  std::size_t open_from = 0;
  auto begin = [&](std::size_t from) {
    open_from = from;
    auto begun = exec_single(db, "BEGIN IMMEDIATE");
    if (begun) return true;
    const MailError error = failed("transaction_failed", begun.error().text);
    for (std::size_t i = from; i < results.size(); ++i) results[i] = std::unexpected(error);
    return false;
  };
  auto lose_open = [&](std::size_t upto, const MailError& error) {
    for (std::size_t i = open_from; i < upto; ++i) {
      if (results[i]) results[i] = std::unexpected(error);
    }
  };
  if (results.empty() || !begin(0)) return;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (scope == ItemScope::FinalStatement) {
      results[i] = write(i);
    } else if (auto saved = exec_single(db, "SAVEPOINT item"); !saved) {
      results[i] = std::unexpected(failed("transaction_failed", saved.error().text));
    } else {
      results[i] = write(i);
      if (results[i]) {
        if (auto released = exec_single(db, "RELEASE item"); !released) {
          results[i] = std::unexpected(failed("transaction_failed", released.error().text));
        }
      } else if (in_transaction(db)) {
        // Undo this write alone; the ones before it stay.
        if (auto undone = exec_batch(db, "ROLLBACK TO item; RELEASE item;"); !undone) rollback_if_open(db);
      }
    }
    if (!in_transaction(db)) {
      const MailError error = results[i] ? failed("transaction_failed", "transaction ended") : results[i].error();
      lose_open(i + 1, error);
      if (i + 1 < results.size() && !begin(i + 1)) return;
    }
  }
  if (!in_transaction(db)) return;
  if (!before_commit()) {
    rollback_if_open(db);
    return;
  }
  if (auto committed = exec_single(db, "COMMIT"); !committed) {
    rollback_if_open(db);
    lose_open(results.size(), failed("commit_failed", committed.error().text));
  }
}

}  // namespace larkspine::mail::store::detail
