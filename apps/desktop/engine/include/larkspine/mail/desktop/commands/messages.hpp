#pragma once

// The message commands: listing, search, synchronisation, reading a message
// and its attachments.

#include <larkspine/mail/desktop/commands.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace larkspine::mail::desktop::commands {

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

}  // namespace larkspine::mail::desktop::commands
