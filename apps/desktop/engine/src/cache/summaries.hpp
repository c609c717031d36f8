// Message summaries for the message list: made from the fetched header
// blocks, or from the stored rows when the server cannot be reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/imap/operations.hpp"
#include "larkspine/mail/store/handles.hpp"
#include "larkspine/mail/store/messages.hpp"

namespace larkspine::mail::desktop {

// One message summary as the message list shows it.
struct MessageSummaryWire {
  std::uint32_t uid = 0;
  std::uint32_t uid_validity = 0;
  std::optional<std::string> subject;
  std::optional<std::string> from;
  std::vector<std::string> to;
  std::optional<std::int64_t> date_unix;
  std::optional<std::string> message_id;
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool draft = false;
  bool deleted = false;
  std::uint64_t size_bytes = 0;
  bool has_attachments = false;
  bool unreadable = false;
};

// Parses each header block and sorts newest first (missing date as 0, then UID descending).
[[nodiscard]] std::vector<MessageSummaryWire> parse_fetched_summaries(std::vector<imap::FetchedMetadata> items,
                                                                      std::uint32_t uid_validity);

// The summary of a stored row; `uid_validity` is the mailbox row's (0 when it has none).
[[nodiscard]] MessageSummaryWire summary_from_record(const store::MessageRecord& record, std::uint32_t uid_validity);

// A JSON array of summaries with their 15 keys in order.
[[nodiscard]] std::string summaries_to_json(const std::vector<MessageSummaryWire>& summaries);

// The stored summaries of a mailbox, newest received first; none when the
// mailbox is not known to the store or the read fails (logged).
[[nodiscard]] std::optional<std::vector<MessageSummaryWire>> cached_message_summaries(
    const store::MessagesStore& messages, const store::MailboxesStore& mailboxes, const Uuid& account_id,
    std::string_view mailbox, std::uint32_t limit);

}  // namespace larkspine::mail::desktop
