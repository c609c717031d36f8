// The accounts area: the account record, its stored JSON forms, insert and reads,
// and the one-time import of legacy accounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/core/address.hpp"
#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/presets.hpp"
#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/store/address_json.hpp"
#include "larkspine/mail/store/handles.hpp"

namespace larkspine::mail::store {

enum class SecurityState { Ok, NeedsReauthentication, TlsProblem, TokenExpired, Disabled };
enum class SyncPolicy { ManualOnly, HeadersOnly, RecentBodies, AllBodies, FullOffline };
enum class RemoteContentPolicy { BlockAlways, BlockWithAllowList };
enum class DraftPolicy { LocalOnly, SyncToServer };
enum class EncryptionPolicy { Never, WhenPossible, Required, AskEveryTime, SignOnly, EncryptAndSign };
enum class AuthMethod { Password, AppPassword, OAuth2 };

enum class AttachmentPolicyKind { OnDemand, UnderSizeLimit, Never };
struct AttachmentPolicy {
  AttachmentPolicyKind kind = AttachmentPolicyKind::OnDemand;
  std::uint64_t max_bytes = 0;  // UnderSizeLimit only; 0 otherwise

  static AttachmentPolicy on_demand() { return {AttachmentPolicyKind::OnDemand, 0}; }
  static AttachmentPolicy under_size_limit(std::uint64_t max_bytes) {
    return {AttachmentPolicyKind::UnderSizeLimit, max_bytes};
  }
  static AttachmentPolicy never() { return {AttachmentPolicyKind::Never, 0}; }
  bool operator==(const AttachmentPolicy&) const = default;
};

// One endpoint's settings; an account has one for IMAP and one for SMTP.
struct ServerConfig {
  std::string host;
  std::uint16_t port = 0;
  TlsMode tls = TlsMode::Implicit;
  std::string username;
  AuthMethod auth = AuthMethod::Password;
  bool operator==(const ServerConfig&) const = default;
};

// One row of `accounts`. It holds no OAuth settings and is never updated.
struct AccountRecord {
  Uuid id;
  std::string display_name;
  MailboxAddress email_address;
  ProviderType provider_type = ProviderType::GenericImap;
  ServerConfig imap_config;
  ServerConfig smtp_config;
  std::string credential_reference;
  bool enabled = true;
  bool default_sender = false;
  SyncPolicy sync_policy = SyncPolicy::RecentBodies;
  AttachmentPolicy attachment_policy;
  RemoteContentPolicy remote_content_policy = RemoteContentPolicy::BlockWithAllowList;
  DraftPolicy draft_policy = DraftPolicy::LocalOnly;
  EncryptionPolicy encryption_policy = EncryptionPolicy::AskEveryTime;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_successful_sync_at;
  std::optional<std::string> last_error_code;
  SecurityState security_state = SecurityState::Ok;
  bool operator==(const AccountRecord&) const = default;
};

// One account of the legacy accounts.json, as its reader hands it over.
struct LegacyAccountV1 {
  std::string id;
  std::string display_name;
  std::string email_address;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  TlsMode imap_tls = TlsMode::Implicit;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  TlsMode smtp_tls = TlsMode::Implicit;
  std::string username;
  bool operator==(const LegacyAccountV1&) const = default;
};

// --- JSON forms ---------------------------------------------------------------

[[nodiscard]] Result<std::string> encode_server_config_json(const ServerConfig& config);
[[nodiscard]] Result<ServerConfig> decode_server_config_json(std::string_view json_text);

[[nodiscard]] std::string encode_sync_policy_json(SyncPolicy policy);
[[nodiscard]] std::string encode_attachment_policy_json(const AttachmentPolicy& policy);
[[nodiscard]] std::string encode_remote_content_policy_json(RemoteContentPolicy policy);
[[nodiscard]] std::string encode_draft_policy_json(DraftPolicy policy);
[[nodiscard]] std::string encode_encryption_policy_json(EncryptionPolicy policy);
[[nodiscard]] Result<SyncPolicy> decode_sync_policy_json(std::string_view json_text);
[[nodiscard]] Result<AttachmentPolicy> decode_attachment_policy_json(std::string_view json_text);
[[nodiscard]] Result<RemoteContentPolicy> decode_remote_content_policy_json(std::string_view json_text);
[[nodiscard]] Result<DraftPolicy> decode_draft_policy_json(std::string_view json_text);
[[nodiscard]] Result<EncryptionPolicy> decode_encryption_policy_json(std::string_view json_text);

[[nodiscard]] std::string_view provider_type_name(ProviderType type);
[[nodiscard]] Result<ProviderType> parse_provider_type(std::string_view name);
[[nodiscard]] std::string_view security_state_name(SecurityState state);
[[nodiscard]] Result<SecurityState> parse_security_state(std::string_view name);
[[nodiscard]] std::string_view tls_mode_name(TlsMode mode);
[[nodiscard]] std::string_view auth_method_name(AuthMethod method);

// --- rows -----------------------------------------------------------------------

// Inserts one record on a connection whose lock the caller holds (inside the
// caller's transaction, if any).
[[nodiscard]] Result<void> insert_account(const AccountsStore& store, const LockedConnection& conn,
                                          const AccountRecord& record);
[[nodiscard]] Result<AccountRecord> get_account(const AccountsStore& store, const Uuid& id);
// Every account, oldest created_at first, ties in insertion (rowid) order.
[[nodiscard]] Result<std::vector<AccountRecord>> list_accounts(const AccountsStore& store);
// Deletes the row (its mailboxes, messages, outbox rows and queued changes go
// with it by cascade); false when there was no such row.
[[nodiscard]] Result<bool> delete_account(const AccountsStore& store, const Uuid& id);

// --- keychain records -----------------------------------------------------------

// The accounts whose keychain items (the password, the "pgp:" passphrase)
// this data folder created: recorded before the first item is written and
// forgotten once they are deleted. Another data folder of the same user holds
// items of the same service; the start-up clean-up deletes only recorded ones.
[[nodiscard]] Result<void> record_keychain_items(const AccountsStore& store, const Uuid& account_id);
// The same for an account that has a row (one stored before the record
// existed); an id without a row is not recorded.
[[nodiscard]] Result<void> record_stored_account_keychain_items(const AccountsStore& store, const Uuid& account_id);
[[nodiscard]] Result<void> forget_keychain_items(const AccountsStore& store, std::string_view account_id);
// The recorded account ids (as stored) that have no account row, in order.
[[nodiscard]] Result<std::vector<std::string>> keychain_items_without_account(const AccountsStore& store);

// --- legacy import --------------------------------------------------------------

// Turns one legacy record (or the add-account input) into a new record.
[[nodiscard]] Result<AccountRecord> account_from_legacy(LegacyAccountV1 legacy, std::int64_t now);
// Converts all, then inserts those not yet stored in one immediate transaction.
[[nodiscard]] Result<std::uint64_t> insert_legacy_accounts(const AccountsStore& store,
                                                           std::vector<LegacyAccountV1> accounts, std::int64_t now);

}  // namespace larkspine::mail::store
