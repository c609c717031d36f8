// Message summaries for the message list, made from the fetched header blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "larkspine/mail/imap/operations.hpp"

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

}  // namespace larkspine::mail::desktop
