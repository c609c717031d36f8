#pragma once

// The wire forms of the message commands: the argument readers of listing,
// search, sync and reading, and the JSON views they answer.

#include <larkspine/mail/desktop/wire/args.hpp>
#include "model/messages.hpp"
#include "model/sync.hpp"
#include <larkspine/mail/openpgp/message.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

// `accountId`, `mailbox` (default "INBOX") and `limit` (default
// `default_limit`, clamped).
[[nodiscard]] std::expected<commands::MailboxListingInput, std::string> read_listing(commands::Args& args,
                                                                                     std::uint32_t default_limit);
// messages_list's listing (limit 50) and mailbox_sync's (limit 100).
[[nodiscard]] std::expected<commands::MailboxListingInput, std::string> read_messages_list(commands::Args& args);
[[nodiscard]] std::expected<commands::MailboxListingInput, std::string> read_mailbox_sync(commands::Args& args);
// The listing (limit 50), `query` and `filters`.
[[nodiscard]] std::expected<commands::MessagesSearchInput, std::string> read_messages_search(commands::Args& args);
// `accountId`, `mailbox`, `uid`.
[[nodiscard]] std::expected<commands::MessageRef, std::string> read_message_ref(commands::Args& args);
// message_get's: the message, then the optional `expectedUidValidity` (null or absent when not sent).
[[nodiscard]] std::expected<commands::MessageGetInput, std::string> read_message_get(commands::Args& args);

// Adds the key `encryption` with the eight keys of the security view, in order.
void security_view_to_json(nlohmann::ordered_json& object, const openpgp::SecurityView& view);

// A JSON array of summaries with their 15 keys in order.
[[nodiscard]] std::string summaries_to_json(const std::vector<MessageSummary>& summaries);

// The four keys of a sync's answer.
[[nodiscard]] std::string mailbox_sync_result_to_json(const MailboxSyncResult& result);

// The 18 keys of the message view, in order.
[[nodiscard]] std::string message_detail_to_json(const commands::MessageDetail& detail);

}  // namespace larkspine::mail::desktop
