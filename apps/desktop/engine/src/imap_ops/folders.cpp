/*
 * Picks a mailbox out of a LIST answer by role, with the folder's name as fallback. The Trash and
 * Archive pickers share one search and differ only in the role and names they pass. The search
 * hands back a pointer into the caller's listing, which the pickers turn into a copied name, so
 * their result outlives the listing.
 */
#include "imap_ops/folders.hpp"

#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/imap/operations.hpp>

namespace larkspine::mail::desktop {

namespace imap_ops {

const imap::ImapListEntry* special_folder(const std::vector<imap::ImapListEntry>& listing, SpecialUse role,
                                          std::initializer_list<std::string_view> names) {
  for (const auto& entry : listing) {
    if (entry.special_use == role) return &entry;
  }
  // Runs only after the whole listing showed no marked entry, so a marked folder wins even when a
  // matching name comes earlier. Listing order beats the order of `names`: with "Deleted Items"
  // listed before "Trash", the former is picked.
  for (const auto& entry : listing) {
    for (const std::string_view name : names) {
      if (ascii_iequals(entry.name, name)) return &entry;
    }
  }
  return nullptr;
}

}  // namespace imap_ops

namespace {

std::optional<std::string> name_of(const imap::ImapListEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  return entry->name;
}

}  // namespace

std::optional<std::string> trash_mailbox_name(const std::vector<imap::ImapListEntry>& listing) {
  return name_of(imap_ops::special_folder(listing, SpecialUse::Trash, {"trash", "deleted items"}));
}

std::optional<std::string> archive_mailbox_name(const std::vector<imap::ImapListEntry>& listing) {
  return name_of(imap_ops::special_folder(listing, SpecialUse::Archive, {"archive"}));
}

asio::awaitable<Result<std::optional<std::string>>> find_special_use_mailbox(imap::ImapSession& session) {
  auto listing = co_await imap::list(session);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  co_return trash_mailbox_name(*listing);
}

}  // namespace larkspine::mail::desktop
