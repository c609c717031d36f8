// The mailboxes area: one row per server folder, names sealed and found by
// keyed fingerprint, and the folder's synchronisation state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/flags.hpp"
#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/store/handles.hpp"

namespace larkspine::mail::store {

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

[[nodiscard]] Result<MailboxRecord> get_mailbox(const MailboxesStore& store, const Uuid& mailbox_id);
[[nodiscard]] Result<std::optional<MailboxRecord>> find_mailbox_by_remote_name(const MailboxesStore& store,
                                                                               const Uuid& account_id,
                                                                               std::string_view remote_name);
[[nodiscard]] Result<std::vector<MailboxRecord>> list_account_mailboxes(const MailboxesStore& store,
                                                                        const Uuid& account_id);
// Finds the folder by (account, name fingerprint): rewrites it, or inserts the record.
[[nodiscard]] Result<void> upsert_mailbox(const MailboxesStore& store, const MailboxRecord& record);
// The folder as a server listing shows it: a new row is inserted as given; an
// existing one takes the record's names, role, delimiter, attributes and
// updated_at but keeps its id, created_at and synchronisation columns.
[[nodiscard]] Result<void> remember_listed_mailbox(const MailboxesStore& store, const MailboxRecord& record);
// The same for a whole listing in one immediate transaction, each folder in
// its own savepoint: one that fails is rolled back alone (logged as for a
// single write). One result per record, in the order given.
[[nodiscard]] std::vector<Result<void>> remember_listed_mailboxes(const MailboxesStore& store,
                                                                  std::span<const MailboxRecord> records);
// True when a stored, different UIDVALIDITY was replaced (a reset).
[[nodiscard]] Result<bool> record_uid_validity(const MailboxesStore& store, const Uuid& mailbox_id,
                                               std::uint32_t uid_validity, std::int64_t now);
[[nodiscard]] Result<void> record_sync_progress(const MailboxesStore& store, const Uuid& mailbox_id,
                                                std::optional<std::uint32_t> last_uid,
                                                std::optional<std::uint64_t> highest_mod_sequence, std::int64_t now);
[[nodiscard]] Result<void> record_sync_error(const MailboxesStore& store, const Uuid& mailbox_id, std::int64_t now);

}  // namespace larkspine::mail::store
