#include "larkspine/mail/store/accounts.hpp"

#include "larkspine/mail/store/sql.hpp"
#include "sql/read_column.hpp"
#include "sql/sealing.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

constexpr std::string_view kArea = "accounts";
constexpr std::string_view kKind = "account";
constexpr std::string_view kDisplayNameField = "display_name";
constexpr std::string_view kAddressField = "email_address";
constexpr std::string_view kImapField = "imap_config";
constexpr std::string_view kSmtpField = "smtp_config";

constexpr std::string_view kInsertSql =
    "INSERT INTO accounts (id, display_name_sealed, email_address_sealed, provider_type, imap_config_sealed, "
    "smtp_config_sealed, oauth_config_sealed, credential_reference, enabled, default_sender, sync_policy, "
    "attachment_policy, remote_content_policy, draft_policy, encryption_policy, created_at, updated_at, "
    "last_successful_sync_at, last_error_code, security_state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, ?8, "
    "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

MailError crypto_failed(const crypto::CryptoError& error) {
  return detail::logged_store_failure(detail::kTargetAccounts, kArea, "crypto_failed",
                                      crypto::format_crypto_error(error));
}

Result<std::string> seal(const AccountsStore& store, const Uuid& id, std::string_view field,
                         std::string_view plaintext) {
  auto sealed = detail::seal_value(store.domain_key.view(), kKind, field, id, plaintext);
  if (!sealed) return std::unexpected(crypto_failed(sealed.error()));
  return std::move(*sealed);
}

Result<std::string> open(const AccountsStore& store, const Uuid& id, std::string_view field,
                         std::string_view sealed) {
  auto plain = detail::open_value(store.domain_key.view(), kKind, field, id, sealed);
  if (!plain) return std::unexpected(crypto_failed(plain.error()));
  return std::move(*plain);
}

MailError insert_failed(const SqlError& error) {
  return detail::logged_store_failure(detail::kTargetAccounts, kArea, "insert_failed", error);
}

std::string select_accounts(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += kAccountColumns;
  sql += " FROM accounts";
  sql += tail;
  return sql;
}

}  // namespace

SqlResult<RawAccountRow> read_account_row(const Statement& row) {
  RawAccountRow raw;
  LARKSPINE_READ(id, column_text, 0);
  LARKSPINE_READ(display_name_sealed, column_blob, 1);
  LARKSPINE_READ(email_address_sealed, column_blob, 2);
  LARKSPINE_READ(provider_type, column_text, 3);
  LARKSPINE_READ(imap_config_sealed, column_blob, 4);
  LARKSPINE_READ(smtp_config_sealed, column_blob, 5);
  LARKSPINE_READ(credential_reference, column_optional_text, 6);
  LARKSPINE_READ(enabled, column_int64, 7);
  LARKSPINE_READ(default_sender, column_int64, 8);
  LARKSPINE_READ(sync_policy, column_text, 9);
  LARKSPINE_READ(attachment_policy, column_text, 10);
  LARKSPINE_READ(remote_content_policy, column_text, 11);
  LARKSPINE_READ(draft_policy, column_text, 12);
  LARKSPINE_READ(encryption_policy, column_text, 13);
  LARKSPINE_READ(created_at, column_int64, 14);
  LARKSPINE_READ(updated_at, column_int64, 15);
  LARKSPINE_READ(last_successful_sync_at, column_optional_int64, 16);
  LARKSPINE_READ(last_error_code, column_optional_text, 17);
  LARKSPINE_READ(security_state, column_text, 18);
  return raw;
}

Result<AccountRecord> decode_account_row(const AccountsStore& store, const RawAccountRow& row) {
  AccountRecord record;
  auto id = parse_uuid(row.id);
  if (!id) return std::unexpected(detail::store_failure(kArea, "bad_id_on_disk"));
  record.id = *id;

  auto display_name = open(store, record.id, kDisplayNameField, row.display_name_sealed);
  if (!display_name) return std::unexpected(display_name.error());
  record.display_name = std::move(*display_name);

  auto address_json = open(store, record.id, kAddressField, row.email_address_sealed);
  if (!address_json) return std::unexpected(address_json.error());
  auto address = decode_mailbox_address_json(kArea, *address_json);
  if (!address) return std::unexpected(address.error());
  record.email_address = std::move(*address);

  auto provider = parse_provider_type(row.provider_type);
  if (!provider) return std::unexpected(provider.error());
  record.provider_type = *provider;

  auto imap_json = open(store, record.id, kImapField, row.imap_config_sealed);
  if (!imap_json) return std::unexpected(imap_json.error());
  auto imap = decode_server_config_json(*imap_json);
  if (!imap) return std::unexpected(imap.error());
  record.imap_config = std::move(*imap);

  auto smtp_json = open(store, record.id, kSmtpField, row.smtp_config_sealed);
  if (!smtp_json) return std::unexpected(smtp_json.error());
  auto smtp = decode_server_config_json(*smtp_json);
  if (!smtp) return std::unexpected(smtp.error());
  record.smtp_config = std::move(*smtp);

  record.credential_reference = row.credential_reference.value_or(std::string());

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

  record.enabled = row.enabled != 0;
  record.default_sender = row.default_sender != 0;
  record.created_at = row.created_at;
  record.updated_at = row.updated_at;
  record.last_successful_sync_at = row.last_successful_sync_at;
  record.last_error_code = row.last_error_code;
  return record;
}

Result<void> insert_account(const AccountsStore& store, const LockedConnection& conn, const AccountRecord& record) {
  auto display_name = seal(store, record.id, kDisplayNameField, record.display_name);
  if (!display_name) return std::unexpected(display_name.error());

  auto address_json = encode_mailbox_address_json(kArea, record.email_address);
  if (!address_json) return std::unexpected(address_json.error());
  auto address = seal(store, record.id, kAddressField, *address_json);
  if (!address) return std::unexpected(address.error());

  auto imap_json = encode_server_config_json(record.imap_config);
  if (!imap_json) return std::unexpected(imap_json.error());
  auto imap = seal(store, record.id, kImapField, *imap_json);
  if (!imap) return std::unexpected(imap.error());

  auto smtp_json = encode_server_config_json(record.smtp_config);
  if (!smtp_json) return std::unexpected(smtp_json.error());
  auto smtp = seal(store, record.id, kSmtpField, *smtp_json);
  if (!smtp) return std::unexpected(smtp.error());

  auto stmt = Statement::prepare(conn.get(), kInsertSql);
  if (!stmt) return std::unexpected(insert_failed(stmt.error()));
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
  RawAccountRow raw;
  {
    LockedConnection conn = store.db->lock();
    auto stmt = Statement::prepare(conn.get(), select_accounts(" WHERE id = ?1"));
    if (!stmt) return std::unexpected(get_failed(stmt.error()));
    if (auto bound = stmt->bind_text(1, id.to_string()); !bound) return std::unexpected(get_failed(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(get_failed(row.error()));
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
    auto stmt = Statement::prepare(conn.get(), select_accounts(" ORDER BY created_at, rowid"));
    if (!stmt) {
      return std::unexpected(
          detail::logged_store_failure(detail::kTargetAccounts, kArea, "prepare_failed", stmt.error()));
    }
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
  for (const auto& raw : rows) {
    auto record = decode_account_row(store, raw);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace larkspine::mail::store
