#pragma once

// An account's folders: listed live from the IMAP server, remembered in the
// store's mailboxes table, and answered from there when the server cannot be
// reached. Also the lookups that pick the Trash and Archive folders.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/flags.hpp>
#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/desktop/engine.hpp>
#include <larkspine/mail/imap/runner.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/store/handles.hpp>
#include <larkspine/mail/store/mailboxes.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

inline constexpr std::string_view kMailboxCacheLogTarget = "larkspine_mail_desktop::mailbox_cache";

// One folder as the frontend receives it.
struct MailboxListEntry {
  std::string name;  // exactly as the server names it
  SpecialUse special_use = SpecialUse::Custom;
  std::optional<std::string> delimiter;  // one character
  bool operator==(const MailboxListEntry&) const = default;
};

[[nodiscard]] MailboxListEntry mailbox_list_entry(const imap::ImapListEntry& listed);

// Puts folders in the one order the folder column shows, whether they come
// from the server or from the store: the role folders first, in the order of
// `SpecialUse` (Inbox, Sent, Drafts, Archive, Trash, Junk, All mail), then the
// others; within one role by name, level by level of the hierarchy, ignoring
// ASCII case (ties by the exact bytes). Neither the server's listing order nor
// the order in which the store first saw a folder is stable enough to show.
void sort_for_display(std::vector<MailboxListEntry>& entries);

// Writes one listed folder: a new row starts never synced; a known row keeps
// its id, created_at and synchronisation progress.
[[nodiscard]] Result<void> remember_mailbox(const store::MailboxesStore& store, const Uuid& account_id,
                                            const MailboxListEntry& entry, std::int64_t now);
// The account's stored folders, in the order they were first seen.
[[nodiscard]] Result<std::vector<MailboxListEntry>> cached_mailbox_list(const store::MailboxesStore& store,
                                                                        const Uuid& account_id);
// The stored folder of that server name; none also when the store fails (logged).
[[nodiscard]] std::optional<store::MailboxRecord> resolve_cached_mailbox(const store::MailboxesStore& store,
                                                                         const Uuid& account_id, std::string_view name);
[[nodiscard]] Result<store::MailboxRecord> get_cached_mailbox(const store::MailboxesStore& store,
                                                              const Uuid& mailbox_id);

// The Trash folder of a listing: the first \Trash, else the first named
// "trash" or "deleted items" in any ASCII case; or none.
[[nodiscard]] std::optional<std::string> trash_mailbox_name(const std::vector<imap::ImapListEntry>& listing);
// The Archive folder of a listing: the first \Archive, else the first named
// "archive" in any ASCII case; or none.
[[nodiscard]] std::optional<std::string> archive_mailbox_name(const std::vector<imap::ImapListEntry>& listing);
// LIST on the caller's open session, then trash_mailbox_name.
[[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> find_special_use_mailbox(imap::ImapSession& session);

// The commands' bodies (no lock gate here). `now` stamps the rows written.
[[nodiscard]] asio::awaitable<Result<std::vector<MailboxListEntry>>> mailboxes_list(state::AppState& state,
                                                                                    ServerTrust trust,
                                                                                    std::string account_id,
                                                                                    std::int64_t now);
[[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> mailbox_archive_name(state::AppState& state,
                                                                                       ServerTrust trust,
                                                                                       std::string account_id);

// A JSON array of {name, special_use, delimiter}.
[[nodiscard]] std::string mailbox_entries_to_json(const std::vector<MailboxListEntry>& entries);

}  // namespace larkspine::mail::desktop
