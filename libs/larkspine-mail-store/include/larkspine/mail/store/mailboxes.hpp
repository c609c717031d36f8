// The mailboxes area: one row per server folder, names sealed and found by
// keyed fingerprint, and the folder's synchronisation state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/store/handles.hpp"
#include "larkspine/mail/store/sql.hpp"

namespace larkspine::mail::store {

// Special-use role of a mailbox, numbered 0..7 in this order.
enum class SpecialUse : std::uint8_t { Inbox, Sent, Drafts, Archive, Trash, Junk, AllMail, Custom };
enum class MailboxSyncState { NeverSynced, Synced, NeedsReconciliation, Error };

[[nodiscard]] std::string_view special_use_name(SpecialUse use);
[[nodiscard]] std::string_view mailbox_sync_state_name(MailboxSyncState state);

struct MailboxRecord {
  Uuid id;
  Uuid account_id;
  std::string remote_identifier;  // the server-side name
  std::string display_name;
  SpecialUse special_use = SpecialUse::Custom;
  std::optional<char32_t> delimiter;
  std::vector<std::string> attributes;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint64_t> highest_mod_sequence;
  std::optional<std::uint32_t> last_uid;
  MailboxSyncState sync_state = MailboxSyncState::NeverSynced;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const MailboxRecord&) const = default;
};

// The 13 columns every mailbox read selects (the table's columns without the fingerprint).
inline constexpr std::string_view kMailboxColumns =
    "id, account_id, remote_identifier_sealed, display_name_sealed, special_use, delimiter, attributes_sealed, "
    "uid_validity, highest_mod_sequence, last_uid, sync_state, created_at, updated_at";

// One mailbox row as read.
struct RawMailboxRow {
  std::string id;
  std::string account_id;
  std::string remote_identifier_sealed;
  std::string display_name_sealed;
  std::string special_use;
  std::optional<std::string> delimiter;
  std::optional<std::string> attributes_sealed;
  std::optional<std::int64_t> uid_validity;
  std::optional<std::int64_t> highest_mod_sequence;
  std::optional<std::int64_t> last_uid;
  std::string sync_state;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

[[nodiscard]] Result<MailboxRecord> get_mailbox(const MailboxesStore& store, const Uuid& mailbox_id);
[[nodiscard]] Result<std::optional<MailboxRecord>> find_mailbox_by_remote_name(const MailboxesStore& store,
                                                                               const Uuid& account_id,
                                                                               std::string_view remote_name);
[[nodiscard]] Result<std::vector<MailboxRecord>> list_account_mailboxes(const MailboxesStore& store,
                                                                        const Uuid& account_id);
// Finds the folder by (account, name fingerprint): rewrites it, or inserts the record.
[[nodiscard]] Result<void> upsert_mailbox(const MailboxesStore& store, const MailboxRecord& record);
// True when a stored, different UIDVALIDITY was replaced (a reset).
[[nodiscard]] Result<bool> record_uid_validity(const MailboxesStore& store, const Uuid& mailbox_id,
                                               std::uint32_t uid_validity, std::int64_t now);
[[nodiscard]] Result<void> record_sync_progress(const MailboxesStore& store, const Uuid& mailbox_id,
                                                std::optional<std::uint32_t> last_uid,
                                                std::optional<std::uint64_t> highest_mod_sequence,
                                                std::int64_t now);
[[nodiscard]] Result<void> record_sync_error(const MailboxesStore& store, const Uuid& mailbox_id, std::int64_t now);

// Runs a SELECT of the 13 columns with text parameters ?1.. on a locked connection.
[[nodiscard]] Result<std::vector<RawMailboxRow>> query_mailboxes(const LockedConnection& conn, std::string_view sql,
                                                                 const std::vector<std::string>& params);
[[nodiscard]] Result<MailboxRecord> decode_mailbox_row(const MailboxesStore& store, const RawMailboxRow& row);
// The name fingerprint of a folder under its account.
[[nodiscard]] std::string mailbox_name_fingerprint(const MailboxesStore& store, const Uuid& account_id,
                                                   std::string_view remote_name);

// A stored optional integer as u32; out of range logs and fails with
// "store.mailboxes.<field>_out_of_range".
[[nodiscard]] Result<std::optional<std::uint32_t>> optional_i64_to_u32(std::optional<std::int64_t> value,
                                                                       std::string_view field);

[[nodiscard]] MailError mailboxes_not_found();
[[nodiscard]] MailError mailboxes_uid_validity_reset_failed(std::string_view underlying);

}  // namespace larkspine::mail::store
