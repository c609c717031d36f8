// A folder from a LIST answer and the folder column's display order.

#include "larkspine/mail/desktop/model/mailbox.hpp"

#include <larkspine/mail/core/text.hpp>

#include <algorithm>
#include <string_view>

namespace larkspine::mail::desktop {

MailboxEntry mailbox_list_entry(const imap::ImapListEntry& listed) {
  MailboxEntry entry{listed.name, listed.special_use, std::nullopt};
  // Builds a one-character string; without a delimiter the field stays empty and name_levels takes
  // the name as a single level.
  if (listed.delimiter) entry.delimiter = std::string(1, *listed.delimiter);
  return entry;
}

namespace {

// The levels of a folder name, split at its hierarchy delimiter.
std::vector<std::string_view> name_levels(const MailboxEntry& entry) {
  // The views point into entry.name, so the entry must outlive the returned levels.
  std::vector<std::string_view> levels;
  const std::string_view name = entry.name;
  // An empty delimiter has to be caught here: find would match it at `start` every time and the
  // loop below would never advance.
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
    // Compared as unsigned, so bytes above 0x7F sort after ASCII whether or not char is signed.
    const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool shown_before(const MailboxEntry& a, const MailboxEntry& b) {
  if (a.special_use != b.special_use) return a.special_use < b.special_use;
  const auto left = name_levels(a);
  const auto right = name_levels(b);
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Comparing by level keeps a folder's children beside it: "Work/A" sorts before "Work-old",
    // though '-' is below '/' as a byte.
    if (const int order = compare_folded(left[i], right[i]); order != 0) return order < 0;
  }
  // All shared levels match, so the parent goes before its children.
  if (left.size() != right.size()) return left.size() < right.size();
  // Names equal but for case still get a fixed order: "INBOX" before "Inbox".
  return a.name < b.name;
}

}  // namespace

void sort_for_display(std::vector<MailboxEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), shown_before);
}

}  // namespace larkspine::mail::desktop
