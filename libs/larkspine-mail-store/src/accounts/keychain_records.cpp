// The record of the keychain items this data folder created.
#include "larkspine/mail/store/accounts.hpp"

#include "sql/statement.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

constexpr std::string_view kArea = "accounts";

// Runs one statement with the id as its only parameter.
Result<void> run_with_id(const AccountsStore& store, std::string_view sql, std::string_view account_id,
                         std::string_view failure_word) {
  // Failures to prepare, bind and run share the caller's failure word; the SQL error passed along
  // tells them apart in the log.
  auto failed = [&](const SqlError& error) {
    return std::unexpected(detail::logged_store_failure(detail::kTargetAccounts, kArea, failure_word, error));
  };
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(), sql);
  if (!stmt) return failed(stmt.error());
  if (auto bound = stmt->bind_text(1, account_id); !bound) return failed(bound.error());
  if (auto ran = stmt->run(); !ran) return failed(ran.error());
  return {};
}

}  // namespace

// Does not look at the accounts table, so an id can be recorded before its account is stored. OR
// IGNORE makes recording the same id again succeed without a second row.
Result<void> record_keychain_items(const AccountsStore& store, const Uuid& account_id) {
  return run_with_id(store, "INSERT OR IGNORE INTO keychain_items (account_id) VALUES (?1)", account_id.to_string(),
                     "keychain_record_failed");
}

// Records the id only if the account is stored. Otherwise the SELECT yields no row, nothing is
// inserted, and the call still succeeds.
Result<void> record_stored_account_keychain_items(const AccountsStore& store, const Uuid& account_id) {
  return run_with_id(store, "INSERT OR IGNORE INTO keychain_items (account_id) SELECT id FROM accounts WHERE id = ?1",
                     account_id.to_string(), "keychain_record_failed");
}

// Takes the id as text, so the strings from keychain_items_without_account can be passed on
// unchanged. Forgetting an id that is not recorded also succeeds.
Result<void> forget_keychain_items(const AccountsStore& store, std::string_view account_id) {
  return run_with_id(store, "DELETE FROM keychain_items WHERE account_id = ?1", account_id, "keychain_forget_failed");
}

// Finds recorded ids with no stored account, sorted by id, or an empty list if there are none. A
// failure partway discards the ids gathered so far.
Result<std::vector<std::string>> keychain_items_without_account(const AccountsStore& store) {
  auto failed = [](const SqlError& error) {
    return std::unexpected(
        detail::logged_store_failure(detail::kTargetAccounts, kArea, "keychain_records_failed", error));
  };
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(),
                                 "SELECT account_id FROM keychain_items WHERE account_id NOT IN "
                                 "(SELECT id FROM accounts) ORDER BY account_id");
  if (!stmt) return failed(stmt.error());
  std::vector<std::string> ids;
  for (;;) {
    auto more = stmt->step();
    if (!more) return failed(more.error());
    if (!*more) break;
    auto id = stmt->column_text(0);
    if (!id) return failed(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace larkspine::mail::store
