#include "larkspine/mail/desktop/mailbox_cache.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>
#include <larkspine/mail/imap/operations.hpp>

#include "usecases/with_account.hpp"
#include "imap_ops/folders.hpp"
#include "imap_ops/server_checks.hpp"

#include <algorithm>

namespace larkspine::mail::desktop {

namespace {

std::optional<std::string> name_of(const imap::ImapListEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  return entry->name;
}

MailboxListEntry entry_of(const store::MailboxRecord& record) {
  MailboxListEntry entry{record.remote_identifier, record.special_use, std::nullopt};
  if (record.delimiter) {
    std::string text;
    append_utf8(text, *record.delimiter);
    entry.delimiter = std::move(text);
  }
  return entry;
}

bool cache_may_answer(const MailError& error) {
  return error.retryable == RetryClass::Transient || error.retryable == RetryClass::AfterDelay;
}

}  // namespace

MailboxListEntry mailbox_list_entry(const imap::ImapListEntry& listed) {
  MailboxListEntry entry{listed.name, listed.special_use, std::nullopt};
  if (listed.delimiter) entry.delimiter = std::string(1, *listed.delimiter);
  return entry;
}

namespace {

// The levels of a folder name, split at its hierarchy delimiter.
std::vector<std::string_view> name_levels(const MailboxListEntry& entry) {
  std::vector<std::string_view> levels;
  const std::string_view name = entry.name;
  if (!entry.delimiter || entry.delimiter->empty()) {
    levels.push_back(name);
    return levels;
  }
  const std::string_view delimiter = *entry.delimiter;
  std::size_t start = 0;
  for (std::size_t at = name.find(delimiter); at != std::string_view::npos; at = name.find(delimiter, start)) {
    levels.push_back(name.substr(start, at - start));
    start = at + delimiter.size();
  }
  levels.push_back(name.substr(start));
  return levels;
}

// Compares two texts ignoring ASCII case: negative, zero or positive.
int compare_folded(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool shown_before(const MailboxListEntry& a, const MailboxListEntry& b) {
  if (a.special_use != b.special_use) return a.special_use < b.special_use;
  const auto left = name_levels(a);
  const auto right = name_levels(b);
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const int order = compare_folded(left[i], right[i]); order != 0) return order < 0;
  }
  if (left.size() != right.size()) return left.size() < right.size();
  return a.name < b.name;
}

}  // namespace

void sort_for_display(std::vector<MailboxListEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), shown_before);
}

namespace {

// The row a listed folder is written as; a new row starts unsynchronised.
store::MailboxRecord listed_mailbox_record(const Uuid& account_id, const MailboxListEntry& entry, std::int64_t now) {
  store::MailboxRecord record;
  record.id = new_uuid_v4();
  record.account_id = account_id;
  record.remote_identifier = entry.name;
  record.display_name = entry.name;
  record.special_use = entry.special_use;
  if (entry.delimiter && !entry.delimiter->empty()) {
    record.delimiter = decode_utf8_char(*entry.delimiter, 0).code_point;
  }
  record.sync_state = store::MailboxSyncState::NeverSynced;
  record.created_at = now;
  record.updated_at = now;
  return record;
}

}  // namespace

Result<void> remember_mailbox(const store::MailboxesStore& store, const Uuid& account_id, const MailboxListEntry& entry,
                              std::int64_t now) {
  return store::remember_listed_mailbox(store, listed_mailbox_record(account_id, entry, now));
}

Result<std::vector<MailboxListEntry>> cached_mailbox_list(const store::MailboxesStore& store, const Uuid& account_id) {
  auto rows = store::list_account_mailboxes(store, account_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<MailboxListEntry> entries;
  entries.reserve(rows->size());
  for (const auto& row : *rows) entries.push_back(entry_of(row));
  return entries;
}

std::optional<store::MailboxRecord> resolve_cached_mailbox(const store::MailboxesStore& store, const Uuid& account_id,
                                                           std::string_view name) {
  auto found = store::find_mailbox_by_remote_name(store, account_id, name);
  if (!found) {
    log::warn(kMailboxCacheLogTarget, "mailbox_cache.resolve_failed",
              {{"error", found.error().diagnostic.value_or("")}});
    return std::nullopt;
  }
  return std::move(*found);
}

Result<store::MailboxRecord> get_cached_mailbox(const store::MailboxesStore& store, const Uuid& mailbox_id) {
  auto record = store::get_mailbox(store, mailbox_id);
  if (!record) {
    log::debug(kMailboxCacheLogTarget, "mailbox_cache.get_missing",
               {{"error", record.error().diagnostic.value_or("")}});
  }
  return record;
}

std::optional<std::string> trash_mailbox_name(const std::vector<imap::ImapListEntry>& listing) {
  return name_of(mail_ops::special_folder(listing, SpecialUse::Trash, {"trash", "deleted items"}));
}

std::optional<std::string> archive_mailbox_name(const std::vector<imap::ImapListEntry>& listing) {
  return name_of(mail_ops::special_folder(listing, SpecialUse::Archive, {"archive"}));
}

asio::awaitable<Result<std::optional<std::string>>> find_special_use_mailbox(imap::ImapSession& session) {
  auto listing = co_await imap::list(session);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  co_return trash_mailbox_name(*listing);
}

asio::awaitable<Result<std::vector<MailboxListEntry>>> mailboxes_list(state::AppState& state, ServerTrust trust,
                                                                      std::string account_id, std::int64_t now) {
  auto loaded = with_account(state, account_id, SecretFailure::WithDriftCheck);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const Uuid& id = loaded->id;

  auto listing = co_await mail_ops::list_mailboxes(loaded->take_imap_login(), trust.imap);
  if (!listing) {
    if (cache_may_answer(listing.error())) {
      auto cached = cached_mailbox_list(state.mailboxes, id);
      if (cached && !cached->empty()) {
        log::info(kCommandsLogTarget, "commands.mailboxes_list.served_from_cache");
        sort_for_display(*cached);
        co_return std::move(*cached);
      }
    }
    co_return std::unexpected(provider_drift_warning(loaded->account, std::move(listing.error())));
  }

  std::vector<MailboxListEntry> entries;
  entries.reserve(listing->size());
  for (const auto& listed : *listing) entries.push_back(mailbox_list_entry(listed));
  // The whole listing in one transaction, each folder in its own savepoint: a
  // folder that cannot be written is logged and never changes the answer.
  std::vector<store::MailboxRecord> records;
  records.reserve(entries.size());
  for (const auto& entry : entries) records.push_back(listed_mailbox_record(id, entry, now));
  for (const auto& remembered : store::remember_listed_mailboxes(state.mailboxes, records)) {
    if (!remembered) {
      log::warn(kMailboxCacheLogTarget, "mailbox_cache.remember_failed",
                {{"error", remembered.error().diagnostic.value_or("")}});
    }
  }
  sort_for_display(entries);
  co_return entries;
}

asio::awaitable<Result<std::optional<std::string>>> mailbox_archive_name(state::AppState& state, ServerTrust trust,
                                                                         std::string account_id) {
  // Every failure is answered as it is: no drift text here.
  auto loaded = with_account(state, account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto listing = co_await mail_ops::list_mailboxes(loaded->take_imap_login(), trust.imap);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  co_return archive_mailbox_name(*listing);
}

std::string mailbox_entries_to_json(const std::vector<MailboxListEntry>& entries) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["name"] = entry.name;
    value["special_use"] = store::special_use_name(entry.special_use);
    value["delimiter"] = entry.delimiter ? nlohmann::ordered_json(*entry.delimiter) : nlohmann::ordered_json();
    array.push_back(std::move(value));
  }
  return dump_compact(array);
}

}  // namespace larkspine::mail::desktop
