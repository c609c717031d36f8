/*
 * Converts accounts from the legacy format into current account records and stores those not yet
 * present. All records are converted before the database is touched, so one bad legacy account
 * stops the import with nothing written. The inserts then run in one transaction, which either
 * commits as a whole or is rolled back.
 */
#include "larkspine/mail/store/accounts.hpp"
#include "sql/statement.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

constexpr std::string_view kArea = "accounts";

MailError logged(std::string_view word, const SqlError& error) {
  return detail::logged_store_failure(detail::kTargetAccounts, kArea, word, error);
}

// Whether a row with this id exists; any failure is "contains_failed".
Result<bool> contains_account(sqlite3* db, const Uuid& id) {
  auto stmt = Statement::prepare(db, "SELECT count(*) FROM accounts WHERE id = ?1");
  if (!stmt) return std::unexpected(logged("contains_failed", stmt.error()));
  if (auto bound = stmt->bind_text(1, id.to_string()); !bound) {
    return std::unexpected(logged("contains_failed", bound.error()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(logged("contains_failed", row.error()));
  // A count query gives one row even when nothing matches, so having no row is treated as a
  // failure and not as "no such account".
  if (!*row) return std::unexpected(logged("contains_failed", SqlError{0, "count returned no row"}));
  auto count = stmt->column_int64(0);
  if (!count) return std::unexpected(logged("contains_failed", count.error()));
  return *count >= 1;
}

}  // namespace

Result<AccountRecord> account_from_legacy(LegacyAccountV1 legacy, std::int64_t now) {
  auto id = parse_uuid(legacy.id);
  if (!id) {
    return std::unexpected(with_message(detail::store_failure(kArea, "legacy_bad_id"),
                                        "A stored account has an id this build does not recognise."));
  }
  // Splits at the last @, because a quoted local part may contain one: "a@b"@example.org gives the
  // domain example.org.
  const auto at = legacy.email_address.rfind('@');
  if (at == std::string::npos) {
    return std::unexpected(with_message(detail::store_failure(kArea, "legacy_bad_address"),
                                        "A stored account has an address without an @."));
  }

  AccountRecord record;
  record.id = *id;
  record.display_name = std::move(legacy.display_name);
  record.email_address =
      new_mailbox_address(std::nullopt, legacy.email_address.substr(0, at), legacy.email_address.substr(at + 1));
  record.provider_type = ProviderType::GenericImap;
  // The username is copied here and moved only into the SMTP settings below. Moving it in both
  // places would leave the second without a name.
  record.imap_config = ServerConfig{std::move(legacy.imap_host), legacy.imap_port, legacy.imap_tls, legacy.username,
                                    AuthMethod::Password};
  record.smtp_config = ServerConfig{std::move(legacy.smtp_host), legacy.smtp_port, legacy.smtp_tls,
                                    std::move(legacy.username), AuthMethod::Password};
  // The id text exactly as the legacy record holds it: it names the keychain entry.
  record.credential_reference = std::move(legacy.id);
  record.enabled = true;
  record.default_sender = false;
  record.sync_policy = SyncPolicy::RecentBodies;
  record.attachment_policy = AttachmentPolicy::on_demand();
  record.remote_content_policy = RemoteContentPolicy::BlockWithAllowList;
  record.draft_policy = DraftPolicy::LocalOnly;
  record.encryption_policy = EncryptionPolicy::AskEveryTime;
  record.created_at = now;
  record.updated_at = now;
  record.security_state = SecurityState::Ok;
  return record;
}

// Returns how many accounts were added, not how many were given: three legacy accounts with one
// already stored give 2.
Result<std::uint64_t> insert_legacy_accounts(const AccountsStore& store, std::vector<LegacyAccountV1> accounts,
                                             std::int64_t now) {
  std::vector<AccountRecord> records;
  records.reserve(accounts.size());
  for (auto& legacy : accounts) {
    auto record = account_from_legacy(std::move(legacy), now);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }

  LockedConnection conn = store.db->lock();
  sqlite3* db = conn.get();
  // IMMEDIATE takes SQLite's write lock at the start, so no other connection can add an account
  // between the existence check and the insert.
  if (auto begun = exec_single(db, "BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(logged("legacy_transaction_failed", begun.error()));
  }

  // Every error after BEGIN must leave through here, or the connection would keep an open
  // transaction after the lock is released.
  auto fail = [db](MailError error) -> Result<std::uint64_t> {
    rollback_if_open(db);
    return std::unexpected(std::move(error));
  };

  std::uint64_t inserted = 0;
  for (const auto& record : records) {
    auto exists = contains_account(db, record.id);
    if (!exists) return fail(exists.error());
    // An account already stored keeps its current settings. An id that appears twice in the input
    // is also caught, since this transaction sees its own inserts.
    if (*exists) continue;
    if (auto done = insert_account(store, conn, record); !done) return fail(done.error());
    ++inserted;
  }
  if (auto committed = exec_single(db, "COMMIT"); !committed) {
    // A failed COMMIT can leave the transaction open in SQLite, so this path rolls back too.
    return fail(logged("legacy_commit_failed", committed.error()));
  }
  return inserted;
}

}  // namespace larkspine::mail::store
