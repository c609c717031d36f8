#pragma once

// One folder of an account as the frontend receives it, made from a LIST
// answer, and the one order the folder column shows. No JSON and no I/O here.

#include <larkspine/mail/core/flags.hpp>
#include <larkspine/mail/imap/runner.hpp>

#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

// One folder as the frontend receives it.
struct MailboxEntry {
  std::string name;  // exactly as the server names it
  SpecialUse special_use = SpecialUse::Custom;
  std::optional<std::string> delimiter;  // one character
  bool operator==(const MailboxEntry&) const = default;
};

[[nodiscard]] MailboxEntry mailbox_list_entry(const imap::ImapListEntry& listed);

// Puts folders in the one order the folder column shows, whether they come
// from the server or from the store: the role folders first, in the order of
// `SpecialUse` (Inbox, Sent, Drafts, Archive, Trash, Junk, All mail), then the
// others; within one role by name, level by level of the hierarchy, ignoring
// ASCII case (ties by the exact bytes). Neither the server's listing order nor
// the order in which the store first saw a folder is stable enough to show.
void sort_for_display(std::vector<MailboxEntry>& entries);

}  // namespace larkspine::mail::desktop
