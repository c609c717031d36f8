#include "cache/summaries.hpp"

#include <larkspine/mail/desktop/log_targets.hpp>

#include <algorithm>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/desktop/mailbox_cache.hpp"
#include "larkspine/mail/desktop/wire/common.hpp"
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
    if (!parsed) {
      summary.unreadable = true;
      summary.date_unix = item.internal_date;
      summaries.push_back(std::move(summary));
      continue;
    }
    summary.subject = std::move(parsed->subject);
    summary.message_id = std::move(parsed->message_id);
    if (!parsed->from.empty()) {
      summary.from = parsed->from.front().canonical_display;
    } else if (parsed->sender) {
      summary.from = parsed->sender->canonical_display;
    }
    for (const MailboxAddress& address : parsed->to) summary.to.push_back(address.canonical_display);
    if (parsed->date) summary.date_unix = parsed->date->to_unix_seconds();
    summary.has_attachments = std::any_of(parsed->attachments.begin(), parsed->attachments.end(),
                                          [](const mime::ParsedAttachment& a) { return !a.inline_; });
    summaries.push_back(std::move(summary));
  }
  std::stable_sort(summaries.begin(), summaries.end(), [](const MessageSummaryWire& a, const MessageSummaryWire& b) {
    const std::int64_t date_a = a.date_unix.value_or(0);
    const std::int64_t date_b = b.date_unix.value_or(0);
    if (date_a != date_b) return date_a > date_b;
    return a.uid > b.uid;
  });
  return summaries;
}

namespace {

// Every leading "<" and every trailing ">" removed.
std::string strip_angle_brackets(std::string_view id) {
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  return std::string(id);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

}  // namespace

MessageSummaryWire summary_from_record(const store::MessageRecord& record, std::uint32_t uid_validity) {
  MessageSummaryWire summary;
  summary.uid = record.remote_uid.value_or(0);
  summary.uid_validity = uid_validity;
  summary.subject = record.subject;
  if (record.sender) summary.from = record.sender->canonical_display;
  for (const MailboxAddress& address : record.recipients.to) summary.to.push_back(address.canonical_display);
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

std::string summaries_to_json(const std::vector<MessageSummaryWire>& summaries) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const MessageSummaryWire& s : summaries) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["uid"] = s.uid;
    value["uid_validity"] = s.uid_validity;
    value["subject"] = optional_text(s.subject);
    value["from"] = optional_text(s.from);
    value["to"] = s.to;
    value["date_unix"] = s.date_unix ? nlohmann::ordered_json(*s.date_unix) : nlohmann::ordered_json();
    value["message_id"] = optional_text(s.message_id);
    value["seen"] = s.seen;
    value["flagged"] = s.flagged;
    value["answered"] = s.answered;
    value["draft"] = s.draft;
    value["deleted"] = s.deleted;
    value["size_bytes"] = s.size_bytes;
    value["has_attachments"] = s.has_attachments;
    value["unreadable"] = s.unreadable;
    array.push_back(std::move(value));
  }
  return dump_compact(array);
}

std::optional<std::vector<MessageSummaryWire>> cached_message_summaries(const store::MessagesStore& messages,
                                                                        const store::MailboxesStore& mailboxes,
                                                                        const Uuid& account_id,
                                                                        std::string_view mailbox, std::uint32_t limit) {
  auto row = resolve_cached_mailbox(mailboxes, account_id, mailbox);
  if (!row) return std::nullopt;
  auto records = store::list_by_mailbox(messages, row->id, limit, 0);
  if (!records) {
    log::warn(kCommandsLogTarget, "messages_list.cache_read_failed",
              {{"error", records.error().diagnostic.value_or("")}});
    return std::nullopt;
  }
  std::vector<MessageSummaryWire> summaries;
  summaries.reserve(records->size());
  for (const auto& record : *records) summaries.push_back(summary_from_record(record, row->uid_validity.value_or(0)));
  return summaries;
}

}  // namespace larkspine::mail::desktop
