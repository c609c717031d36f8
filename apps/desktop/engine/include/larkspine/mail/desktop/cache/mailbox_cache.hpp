#pragma once

// An account's folders as the store's mailboxes table remembers them: the
// listed folders written, and read back when the server cannot be reached.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/desktop/model/mailbox.hpp>
#include <larkspine/mail/store/handles.hpp>
#include <larkspine/mail/store/mailboxes.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {

// Writes one listed folder: a new row starts never synced; a known row keeps
// its id, created_at and synchronisation progress.
[[nodiscard]] Result<void> remember_mailbox(const store::MailboxesStore& store, const Uuid& account_id,
                                            const MailboxEntry& entry, std::int64_t now);
// Writes a whole listing the same way, in one transaction with each folder in
// its own savepoint: a folder that cannot be written is logged, the others
// are kept, and the first failure is returned.
[[nodiscard]] Result<void> remember_mailbox_listing(const store::MailboxesStore& store, const Uuid& account_id,
                                                    const std::vector<MailboxEntry>& entries, std::int64_t now);
// The account's stored folders, in the order they were first seen.
[[nodiscard]] Result<std::vector<MailboxEntry>> cached_mailbox_list(const store::MailboxesStore& store,
                                                                    const Uuid& account_id);
// The stored folder of that server name; none also when the store fails (logged).
[[nodiscard]] std::optional<store::MailboxRecord> resolve_cached_mailbox(const store::MailboxesStore& store,
                                                                         const Uuid& account_id, std::string_view name);
[[nodiscard]] Result<store::MailboxRecord> get_cached_mailbox(const store::MailboxesStore& store,
                                                              const Uuid& mailbox_id);

}  // namespace larkspine::mail::desktop
