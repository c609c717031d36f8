/*
 * Turns fetched metadata into rows for the message list. Each item gives exactly one row, whether
 * or not its header parses, and the rows are ordered only after all of them are built.
 */
#include "message_cache/summaries.hpp"

#include <algorithm>

#include "larkspine/mail/mime/parse.hpp"

namespace larkspine::mail::desktop {

std::vector<MessageSummaryWire> parse_fetched_summaries(std::vector<imap::FetchedMetadata> items,
                                                        std::uint32_t uid_validity) {
  std::vector<MessageSummaryWire> summaries;
  summaries.reserve(items.size());
  for (imap::FetchedMetadata& item : items) {
    MessageSummaryWire summary;
    summary.uid = item.uid;
    summary.uid_validity = uid_validity;
    summary.size_bytes = item.size;
    summary.seen = item.flags.seen;
    summary.flagged = item.flags.flagged;
    summary.answered = item.flags.answered;
    summary.draft = item.flags.draft;
    summary.deleted = item.flags.deleted;
    auto parsed = mime::parse_message(std::string_view(item.header));
    // A header that fails to parse still gets a row with its UID, flags and size, so the message
    // stays visible. The date then comes from internal_date, as no Date header could be read.
    if (!parsed) {
      summary.unreadable = true;
      summary.date_unix = item.internal_date;
      summaries.push_back(std::move(summary));
      continue;
    }
    summary.subject = std::move(parsed->subject);
    summary.message_id = std::move(parsed->message_id);
    if (!parsed->from.empty()) {
      // The first From address wins; Sender is used only when From is empty, and with neither the
      // field stays unset.
      summary.from = parsed->from.front().canonical_display;
    } else if (parsed->sender) {
      summary.from = parsed->sender->canonical_display;
    }
    for (const MailboxAddress& address : parsed->to) summary.to.push_back(address.canonical_display);
    if (parsed->date) summary.date_unix = parsed->date->to_unix_seconds();
    // Inline parts don't count, so a message holding only an inline image has no attachment mark.
    summary.has_attachments = std::any_of(parsed->attachments.begin(), parsed->attachments.end(),
                                          [](const mime::ParsedAttachment& a) { return !a.inline_; });
    summaries.push_back(std::move(summary));
  }
  // With dates 200, none and 200 and UIDs 4, 9 and 7, the order is 7, 4, 9: equal dates fall back
  // to the higher UID, and the missing date counts as 0.
  std::stable_sort(summaries.begin(), summaries.end(), [](const MessageSummaryWire& a, const MessageSummaryWire& b) {
    const std::int64_t date_a = a.date_unix.value_or(0);
    const std::int64_t date_b = b.date_unix.value_or(0);
    if (date_a != date_b) return date_a > date_b;
    return a.uid > b.uid;
  });
  return summaries;
}

}  // namespace larkspine::mail::desktop
