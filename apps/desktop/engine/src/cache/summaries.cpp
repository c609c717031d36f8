/*
 * Builds the message list's summaries from stored rows, either a mailbox's listing or the hits of
 * a local search. Both readers resolve the mailbox's row first, since its id selects the messages
 * and its uid validity goes into every summary, and both convert records through
 * summary_from_record. They part on failure: a listing that cannot be read gives no value, while a
 * failed search returns its error. An empty list is an answer in its own right and differs from no
 * value.
 */
#include "cache/summaries.hpp"

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/store/search.hpp>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/desktop/cache/mailbox_cache.hpp"

namespace larkspine::mail::desktop {

namespace {

using Summaries = std::vector<MessageSummary>;

// Every leading "<" and every trailing ">" removed.
std::string strip_angle_brackets(std::string_view id) {
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  // The view only narrows over the caller's text, so a copy is made once, here: "<<a@b>>" becomes
  // "a@b", and "<>" becomes an empty string.
  return std::string(id);
}

// The display text by the current rule: rows stored before it keep the text
// of an older one (a name that reads as an address shown beside the address).
std::string display_text(const MailboxAddress& address) {
  // Rebuilds the address from its stored parts so that the display text is computed anew; the
  // canonical_display kept in the row is not read.
  return new_mailbox_address(address.display_name, address.local_part, address.domain).canonical_display;
}

}  // namespace

MessageSummary summary_from_record(const store::MessageRecord& record, std::uint32_t uid_validity) {
  MessageSummary summary;
  // 0 stands for a row without a server uid. IMAP uids start at 1, so it cannot be taken for a
  // real one.
  summary.uid = record.remote_uid.value_or(0);
  summary.uid_validity = uid_validity;
  summary.subject = record.subject;
  if (record.sender) summary.from = display_text(*record.sender);
  for (const MailboxAddress& address : record.recipients.to) summary.to.push_back(display_text(address));
  // The sent date wins when there is one: sent 1000 and received 1060 shows 1000. Since the
  // listing is ordered by the received date, the dates shown need not descend.
  summary.date_unix = record.date_sent.value_or(record.date_received);
  if (record.message_id_header) summary.message_id = strip_angle_brackets(*record.message_id_header);
  summary.seen = record.flags.seen;
  summary.flagged = record.flags.flagged;
  summary.answered = record.flags.answered;
  summary.draft = record.flags.draft;
  summary.deleted = record.flags.deleted;
  summary.size_bytes = record.size_bytes;
  summary.has_attachments = record.has_attachments;
  return summary;
}

std::optional<std::vector<MessageSummary>> cached_message_summaries(const store::MessagesStore& messages,
                                                                    const store::MailboxesStore& mailboxes,
                                                                    const Uuid& account_id, std::string_view mailbox,
                                                                    std::uint32_t limit) {
  auto row = resolve_cached_mailbox(mailboxes, account_id, mailbox);
  if (!row) return std::nullopt;
  auto records = store::list_by_mailbox(messages, row->id, limit, 0);
  if (!records) {
    log::warn(kCommandsLogTarget, "messages_list.cache_read_failed",
              {{"error", records.error().diagnostic.value_or("")}});
    // The same answer as for an unknown mailbox, so a caller cannot tell the two apart; only the
    // log does. A mailbox without messages gives an empty list instead.
    return std::nullopt;
  }
  std::vector<MessageSummary> summaries;
  summaries.reserve(records->size());
  for (const auto& record : *records) summaries.push_back(summary_from_record(record, row->uid_validity.value_or(0)));
  return summaries;
}

Result<std::optional<std::vector<MessageSummary>>> search_local_index(state::AppState& state, const Uuid& account_id,
                                                                      std::string_view mailbox, std::string_view query,
                                                                      const commands::SearchFilters& filters,
                                                                      std::uint32_t limit) {
  auto row = resolve_cached_mailbox(state.mailboxes, account_id, mailbox);
  if (!row) return std::optional<Summaries>{};
  // These views borrow from the filters and the query, which outlive this synchronous call. A
  // filter that is absent and one of white space alone both end up empty and count as not given.
  const std::string_view sender = filters.sender ? trim_white_space(*filters.sender) : std::string_view();
  const std::string_view recipient = filters.recipient ? trim_white_space(*filters.recipient) : std::string_view();
  const std::string_view words = trim_white_space(query);
  // With no criterion at all the answer is an empty list, not the whole mailbox. A single date
  // bound is enough to go on.
  if (words.empty() && sender.empty() && recipient.empty() && !filters.date_from && !filters.date_to) {
    return std::optional<Summaries>{Summaries{}};
  }
  // Every term is a quoted FTS5 string bound as one parameter; no input reaches the SQL text.
  store::LocalSearchQuery search{
      account_id,        row->id,         store::build_search_match(words, sender, recipient),
      filters.date_from, filters.date_to, limit};
  // Tells apart the two ways to have no match expression. With only dates given, the search goes
  // on by date; with words that hold no token it must stop, or "--" plus a start date would return
  // everything from that date on.
  const bool has_words = !words.empty() || !sender.empty() || !recipient.empty();
  // Words without a token match nothing.
  if (has_words && !search.match) return std::optional<Summaries>{Summaries{}};
  auto ids = store::search_message_ids(state.messages, search);
  if (!ids) {
    log::warn(kCommandsLogTarget, "messages_search.local_index_failed",
              {{"error", ids.error().diagnostic.value_or("")}});
    return std::unexpected(std::move(ids.error()));
  }
  Summaries summaries;
  // Summaries keep the order in which the index returned the ids.
  for (const Uuid& id : *ids) {
    auto record = store::get_message(state.messages, id);
    if (!record) {
      log::warn(kCacheLogTarget, "message_cache.search_row_missing",
                {{"error", record.error().diagnostic.value_or("")}});
      // One unreadable row does not fail the search, so the list can be shorter than the number of
      // ids found.
      continue;
    }
    summaries.push_back(summary_from_record(*record, row->uid_validity.value_or(0)));
  }
  return std::optional<Summaries>{std::move(summaries)};
}

}  // namespace larkspine::mail::desktop
