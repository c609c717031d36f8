#pragma once

// The message family's plain records: what a listing, a search and a read
// take, and the summaries and the opened message they give.

#include <larkspine/mail/pgpmime/open.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

// One message summary as the message list shows it.
struct MessageSummary {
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

namespace commands {

// `mailbox` and `limit` with their defaults applied and the limit clamped.
struct MailboxListingInput {
  std::string account_id;
  std::string mailbox;
  std::uint32_t limit = 50;
};

struct SearchFilters {
  std::optional<std::string> sender;
  std::optional<std::string> recipient;
  std::optional<std::int64_t> date_from;
  std::optional<std::int64_t> date_to;
  [[nodiscard]] bool any() const { return sender || recipient || date_from || date_to; }
};

struct MessagesSearchInput {
  MailboxListingInput listing;
  std::string query;
  SearchFilters filters;
};

// One message on the server, named by mailbox and UID.
struct MessageRef {
  std::string account_id;
  std::string mailbox;
  std::uint32_t uid = 0;
};

// message_get's arguments: the message, and the UIDVALIDITY of the list it
// was picked from when the frontend sends one.
struct MessageGetInput {
  MessageRef message;
  std::optional<std::uint32_t> expected_uid_validity;
};

// The opened message as message_get answers it.
struct MessageDetail {
  std::uint32_t uid = 0;
  pgpmime::OpenedMessage opened;
  std::uint32_t uid_validity = 0;
  bool flagged = false;
};

}  // namespace commands
}  // namespace larkspine::mail::desktop
