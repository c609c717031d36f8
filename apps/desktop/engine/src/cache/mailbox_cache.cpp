/*
 * Translates between listed mail folders and their stored rows, for writing a listing to the cache
 * and for reading it back when folders are wanted from the store. Writes go through
 * listed_mailbox_record and reads of the whole list through entry_of, which must stay inverse to
 * each other for name, special use and delimiter. Single-folder lookups hand out the store's
 * record itself.
 */
#include "larkspine/mail/desktop/cache/mailbox_cache.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>

namespace larkspine::mail::desktop {

namespace {

MailboxEntry entry_of(const store::MailboxRecord& record) {
  MailboxEntry entry{record.remote_identifier, record.special_use, std::nullopt};
  // The row keeps the delimiter as one code point, while the entry carries it as UTF-8 text.
  if (record.delimiter) {
    std::string text;
    append_utf8(text, *record.delimiter);
    entry.delimiter = std::move(text);
  }
  return entry;
}

// The row a listed folder is written as; a new row starts unsynchronised.
store::MailboxRecord listed_mailbox_record(const Uuid& account_id, const MailboxEntry& entry, std::int64_t now) {
  store::MailboxRecord record;
  record.id = new_uuid_v4();
  record.account_id = account_id;
  record.remote_identifier = entry.name;
  record.display_name = entry.name;
  record.special_use = entry.special_use;
  // Just the first character is decoded: "/" is stored as 47 and comes back from entry_of as "/".
  // A missing or empty delimiter leaves the field unset, which also keeps the decoder from reading
  // an empty string.
  if (entry.delimiter && !entry.delimiter->empty()) {
    record.delimiter = decode_utf8_char(*entry.delimiter, 0).code_point;
  }
  record.sync_state = store::MailboxSyncState::NeverSynced;
  record.created_at = now;
  record.updated_at = now;
  return record;
}

}  // namespace

Result<void> remember_mailbox(const store::MailboxesStore& store, const Uuid& account_id, const MailboxEntry& entry,
                              std::int64_t now) {
  return store::remember_listed_mailbox(store, listed_mailbox_record(account_id, entry, now));
}

Result<void> remember_mailbox_listing(const store::MailboxesStore& store, const Uuid& account_id,
                                      const std::vector<MailboxEntry>& entries, std::int64_t now) {
  std::vector<store::MailboxRecord> records;
  records.reserve(entries.size());
  for (const auto& entry : entries) records.push_back(listed_mailbox_record(account_id, entry, now));
  // Starts as success and takes the first error only; later ones are logged. One folder that fails
  // does not keep the results of the others from being looked at.
  Result<void> first{};
  for (auto& remembered : store::remember_listed_mailboxes(store, records)) {
    if (remembered) continue;
    log::warn(kCacheLogTarget, "mailbox_cache.remember_failed",
              {{"error", remembered.error().diagnostic.value_or("")}});
    if (first) first = std::unexpected(std::move(remembered.error()));
  }
  return first;
}

Result<std::vector<MailboxEntry>> cached_mailbox_list(const store::MailboxesStore& store, const Uuid& account_id) {
  auto rows = store::list_account_mailboxes(store, account_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<MailboxEntry> entries;
  entries.reserve(rows->size());
  for (const auto& row : *rows) entries.push_back(entry_of(row));
  return entries;
}

std::optional<store::MailboxRecord> resolve_cached_mailbox(const store::MailboxesStore& store, const Uuid& account_id,
                                                           std::string_view name) {
  auto found = store::find_mailbox_by_remote_name(store, account_id, name);
  if (!found) {
    log::warn(kCacheLogTarget, "mailbox_cache.resolve_failed", {{"error", found.error().diagnostic.value_or("")}});
    return std::nullopt;
  }
  return std::move(*found);
}

Result<store::MailboxRecord> get_cached_mailbox(const store::MailboxesStore& store, const Uuid& mailbox_id) {
  auto record = store::get_mailbox(store, mailbox_id);
  if (!record) {
    // Logged at debug level, unlike the other failures here, because the error itself still
    // reaches the caller.
    log::debug(kCacheLogTarget, "mailbox_cache.get_missing", {{"error", record.error().diagnostic.value_or("")}});
  }
  return record;
}

}  // namespace larkspine::mail::desktop
