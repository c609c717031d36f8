/*
 * Inserts, reads and deletes rows of the accounts table, keeping the display name, the address and
 * both server configurations sealed field by field while the other columns stay readable. An
 * insert turns the record into JSON where needed, seals it and binds it to one statement. Reads go
 * the other way in two stages: plain copies of the columns are taken under the database lock, then
 * opened and parsed without it. The insert runs on a connection its caller has already locked,
 * while the two reads and the delete take the lock themselves. SQL errors become store failures of
 * this area, and errors from sealing or parsing are handed on unchanged.
 */
#include "larkspine/mail/store/accounts.hpp"

#include "sql/sealing.hpp"
#include "sql/statement.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

constexpr std::string_view kArea = "accounts";
// The kind and the field names go into both sealing and opening, so insert_account and
// decode_account_row have to use the same constant for the same column.
constexpr std::string_view kKind = "account";
constexpr std::string_view kDisplayNameField = "display_name";
constexpr std::string_view kAddressField = "email_address";
constexpr std::string_view kImapField = "imap_config";
constexpr std::string_view kSmtpField = "smtp_config";

// Twenty columns take nineteen parameters because oauth_config_sealed is a literal NULL. From
// there on a parameter's number is one less than its column's position: credential_reference is
// the eighth column but takes ?7.
constexpr std::string_view kInsertSql =
    "INSERT INTO accounts (id, display_name_sealed, email_address_sealed, provider_type, imap_config_sealed, "
    "smtp_config_sealed, oauth_config_sealed, credential_reference, enabled, default_sender, sync_policy, "
    "attachment_policy, remote_content_policy, draft_policy, encryption_policy, created_at, updated_at, "
    "last_successful_sync_at, last_error_code, security_state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, ?8, "
    "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

// The 19 columns every account read selects, in table order without oauth_config_sealed.
constexpr std::string_view kAccountColumns =
    "id, display_name_sealed, email_address_sealed, provider_type, imap_config_sealed, smtp_config_sealed, "
    "credential_reference, enabled, default_sender, sync_policy, attachment_policy, remote_content_policy, "
    "draft_policy, encryption_policy, created_at, updated_at, last_successful_sync_at, last_error_code, "
    "security_state";

// One account row as read, before any value is opened or parsed.
struct RawAccountRow {
  std::string id;
  std::string display_name_sealed;
  std::string email_address_sealed;
  std::string provider_type;
  std::string imap_config_sealed;
  std::string smtp_config_sealed;
  // NULL is accepted here and becomes an empty string in the decoded record. The insert binds the
  // record's string as it is, so the difference between NULL and empty does not survive a read.
  std::optional<std::string> credential_reference;
  std::int64_t enabled = 0;
  std::int64_t default_sender = 0;
  std::string sync_policy;
  std::string attachment_policy;
  std::string remote_content_policy;
  std::string draft_policy;
  std::string encryption_policy;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_successful_sync_at;
  std::optional<std::string> last_error_code;
  std::string security_state;
};

// The key is passed as a view, and both callers keep the sealer as a local within the life of the
// store reference.
detail::FieldSealer sealer(const AccountsStore& store) {
  return {store.domain_key.view(), kKind, detail::kTargetAccounts, kArea};
}

// Shared by the prepare, bind and run steps of the insert, which therefore all report the same
// failure word.
MailError insert_failed(const SqlError& error) {
  return detail::logged_store_failure(detail::kTargetAccounts, kArea, "insert_failed", error);
}

// The tail is joined directly to the table name, so it must start with a space, as in " WHERE id =
// ?1". It becomes SQL text as it stands; values belong in bound parameters.
std::string select_accounts(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += kAccountColumns;
  sql += " FROM accounts";
  sql += tail;
  return sql;
}

// Reads columns 0..18 of the current row with strict storage classes.
SqlResult<RawAccountRow> read_account_row(const Statement& row) {
  // The numbers follow the order of kAccountColumns and count from 0, while the insert's
  // parameters count from 1: enabled is column 7 here and ?8 there. Adding or moving a column
  // means changing the list, these indexes and the insert together.
  RowReader read(row);
  RawAccountRow raw;
  raw.id = read.text(0);
  raw.display_name_sealed = read.blob(1);
  raw.email_address_sealed = read.blob(2);
  raw.provider_type = read.text(3);
  raw.imap_config_sealed = read.blob(4);
  raw.smtp_config_sealed = read.blob(5);
  raw.credential_reference = read.optional_text(6);
  raw.enabled = read.int64(7);
  raw.default_sender = read.int64(8);
  raw.sync_policy = read.text(9);
  raw.attachment_policy = read.text(10);
  raw.remote_content_policy = read.text(11);
  raw.draft_policy = read.text(12);
  raw.encryption_policy = read.text(13);
  raw.created_at = read.int64(14);
  raw.updated_at = read.int64(15);
  raw.last_successful_sync_at = read.optional_int64(16);
  raw.last_error_code = read.optional_text(17);
  raw.security_state = read.text(18);
  // The reads above are not checked one by one; this call settles whether the caller gets the
  // filled row or an error.
  return std::move(read).finish(std::move(raw));
}

// Opens and parses one row; needs no lock.
Result<AccountRecord> decode_account_row(const AccountsStore& store, const RawAccountRow& row) {
  const detail::FieldSealer fields = sealer(store);
  AccountRecord record;
  // The id has to be parsed first, since opening each sealed field below takes it as an argument.
  auto id = parse_uuid(row.id);
  if (!id) return std::unexpected(detail::store_failure(kArea, "bad_id_on_disk"));
  record.id = *id;

  auto display_name = fields.open(record.id, kDisplayNameField, row.display_name_sealed);
  if (!display_name) return std::unexpected(display_name.error());
  record.display_name = std::move(*display_name);

  // Two stages can fail separately here: opening the sealed bytes, then parsing the JSON they
  // held. Both server configurations follow the same pattern.
  auto address_json = fields.open(record.id, kAddressField, row.email_address_sealed);
  if (!address_json) return std::unexpected(address_json.error());
  auto address = decode_mailbox_address_json(kArea, *address_json);
  if (!address) return std::unexpected(address.error());
  record.email_address = std::move(*address);

  auto provider = parse_provider_type(row.provider_type);
  if (!provider) return std::unexpected(provider.error());
  record.provider_type = *provider;

  auto imap_json = fields.open(record.id, kImapField, row.imap_config_sealed);
  if (!imap_json) return std::unexpected(imap_json.error());
  auto imap = decode_server_config_json(*imap_json);
  if (!imap) return std::unexpected(imap.error());
  record.imap_config = std::move(*imap);

  auto smtp_json = fields.open(record.id, kSmtpField, row.smtp_config_sealed);
  if (!smtp_json) return std::unexpected(smtp_json.error());
  auto smtp = decode_server_config_json(*smtp_json);
  if (!smtp) return std::unexpected(smtp.error());
  record.smtp_config = std::move(*smtp);

  record.credential_reference = row.credential_reference.value_or(std::string());

  // The policies are stored as unsealed JSON text, so they are parsed without the sealer. The
  // first one that fails to parse rejects the whole row.
  auto sync = decode_sync_policy_json(row.sync_policy);
  if (!sync) return std::unexpected(sync.error());
  record.sync_policy = *sync;
  auto attachment = decode_attachment_policy_json(row.attachment_policy);
  if (!attachment) return std::unexpected(attachment.error());
  record.attachment_policy = *attachment;
  auto remote = decode_remote_content_policy_json(row.remote_content_policy);
  if (!remote) return std::unexpected(remote.error());
  record.remote_content_policy = *remote;
  auto draft = decode_draft_policy_json(row.draft_policy);
  if (!draft) return std::unexpected(draft.error());
  record.draft_policy = *draft;
  auto encryption = decode_encryption_policy_json(row.encryption_policy);
  if (!encryption) return std::unexpected(encryption.error());
  record.encryption_policy = *encryption;

  auto security = parse_security_state(row.security_state);
  if (!security) return std::unexpected(security.error());
  record.security_state = *security;

  // Any nonzero integer counts as true, although the insert writes only 0 or 1.
  record.enabled = row.enabled != 0;
  record.default_sender = row.default_sender != 0;
  record.created_at = row.created_at;
  record.updated_at = row.updated_at;
  record.last_successful_sync_at = row.last_successful_sync_at;
  record.last_error_code = row.last_error_code;
  return record;
}

}  // namespace

// The caller passes its locked connection, so the insert can be one step of a larger piece of
// work. Everything is encoded and sealed before the statement is prepared, so a failure there
// leaves the table untouched.
Result<void> insert_account(const AccountsStore& store, const LockedConnection& conn, const AccountRecord& record) {
  const detail::FieldSealer fields = sealer(store);
  auto display_name = fields.seal(record.id, kDisplayNameField, record.display_name);
  if (!display_name) return std::unexpected(display_name.error());

  auto address_json = encode_mailbox_address_json(kArea, record.email_address);
  if (!address_json) return std::unexpected(address_json.error());
  auto address = fields.seal(record.id, kAddressField, *address_json);
  if (!address) return std::unexpected(address.error());

  auto imap_json = encode_server_config_json(record.imap_config);
  if (!imap_json) return std::unexpected(imap_json.error());
  auto imap = fields.seal(record.id, kImapField, *imap_json);
  if (!imap) return std::unexpected(imap.error());

  auto smtp_json = encode_server_config_json(record.smtp_config);
  if (!smtp_json) return std::unexpected(smtp_json.error());
  auto smtp = fields.seal(record.id, kSmtpField, *smtp_json);
  if (!smtp) return std::unexpected(smtp.error());

  auto stmt = Statement::prepare(conn.get(), kInsertSql);
  if (!stmt) return std::unexpected(insert_failed(stmt.error()));
  // The initialisers run in the order written, and a failed bind does not stop the later ones. The
  // loop below then returns the first error, before the statement is run.
  const SqlResult<void> binds[] = {
      stmt->bind_text(1, record.id.to_string()),
      stmt->bind_blob_text(2, *display_name),
      stmt->bind_blob_text(3, *address),
      stmt->bind_text(4, provider_type_name(record.provider_type)),
      stmt->bind_blob_text(5, *imap),
      stmt->bind_blob_text(6, *smtp),
      stmt->bind_text(7, record.credential_reference),
      stmt->bind_int64(8, record.enabled ? 1 : 0),
      stmt->bind_int64(9, record.default_sender ? 1 : 0),
      stmt->bind_text(10, encode_sync_policy_json(record.sync_policy)),
      stmt->bind_text(11, encode_attachment_policy_json(record.attachment_policy)),
      stmt->bind_text(12, encode_remote_content_policy_json(record.remote_content_policy)),
      stmt->bind_text(13, encode_draft_policy_json(record.draft_policy)),
      stmt->bind_text(14, encode_encryption_policy_json(record.encryption_policy)),
      stmt->bind_int64(15, record.created_at),
      stmt->bind_int64(16, record.updated_at),
      stmt->bind_optional_int64(17, record.last_successful_sync_at),
      stmt->bind_optional_text(18, record.last_error_code),
      stmt->bind_text(19, security_state_name(record.security_state)),
  };
  for (const auto& bound : binds) {
    if (!bound) return std::unexpected(insert_failed(bound.error()));
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(insert_failed(ran.error()));
  return {};
}

Result<AccountRecord> get_account(const AccountsStore& store, const Uuid& id) {
  auto get_failed = [](const SqlError& error) {
    return detail::logged_store_failure(detail::kTargetAccounts, kArea, "get_failed", error);
  };
  // Declared outside the block so that the copied row outlives the lock. Inside it, the statement
  // is declared after the connection and is therefore destroyed first, while the lock is still
  // held.
  RawAccountRow raw;
  {
    LockedConnection conn = store.db->lock();
    auto stmt = Statement::prepare(conn.get(), select_accounts(" WHERE id = ?1"));
    if (!stmt) return std::unexpected(get_failed(stmt.error()));
    if (auto bound = stmt->bind_text(1, id.to_string()); !bound) return std::unexpected(get_failed(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(get_failed(row.error()));
    // A missing row is not an SQL error, so it skips get_failed and gets its own error kind,
    // diagnostic and text for the user.
    if (!*row) {
      return std::unexpected(with_message(
          with_diagnostic(new_mail_error(MailErrorKind::AccountConfigurationInvalid), "store.accounts.not_found"),
          "This account no longer exists."));
    }
    auto read = read_account_row(*stmt);
    if (!read) return std::unexpected(get_failed(read.error()));
    raw = std::move(*read);
  }
  // Sealed fields are opened after the lock is released.
  return decode_account_row(store, raw);
}

Result<std::vector<AccountRecord>> list_accounts(const AccountsStore& store) {
  std::vector<RawAccountRow> rows;
  {
    LockedConnection conn = store.db->lock();
    // The rowid settles ties: two accounts both created at 100, with rowids 3 and 5, are listed 3
    // first.
    auto stmt = Statement::prepare(conn.get(), select_accounts(" ORDER BY created_at, rowid"));
    if (!stmt) {
      return std::unexpected(
          detail::logged_store_failure(detail::kTargetAccounts, kArea, "prepare_failed", stmt.error()));
    }
    // A step gives an error, true for a row or false at the end. An empty table ends the loop at
    // once and yields an empty list, not a failure.
    for (;;) {
      auto more = stmt->step();
      if (!more) {
        return std::unexpected(
            detail::logged_store_failure(detail::kTargetAccounts, kArea, "row_failed", more.error()));
      }
      if (!*more) break;
      auto read = read_account_row(*stmt);
      if (!read) {
        return std::unexpected(
            detail::logged_store_failure(detail::kTargetAccounts, kArea, "row_failed", read.error()));
      }
      rows.push_back(std::move(*read));
    }
  }
  std::vector<AccountRecord> records;
  records.reserve(rows.size());
  // One row that cannot be decoded fails the whole list, so a caller never receives a shortened
  // list that looks complete.
  for (const auto& raw : rows) {
    auto record = decode_account_row(store, raw);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

// An unknown id is not an error: the statement runs, changes no row and the answer is false,
// whereas get_account fails for the same id.
Result<bool> delete_account(const AccountsStore& store, const Uuid& id) {
  auto failed = [](const SqlError& error) {
    return std::unexpected(detail::logged_store_failure(detail::kTargetAccounts, kArea, "delete_failed", error));
  };
  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(), "DELETE FROM accounts WHERE id = ?1");
  if (!stmt) return failed(stmt.error());
  if (auto bound = stmt->bind_text(1, id.to_string()); !bound) return failed(bound.error());
  if (auto ran = stmt->run(); !ran) return failed(ran.error());
  // The count is asked of the connection, not the statement, so it is read while the lock is still
  // held and before another statement can replace it.
  return changed_rows(conn.get()) > 0;
}

}  // namespace larkspine::mail::store
