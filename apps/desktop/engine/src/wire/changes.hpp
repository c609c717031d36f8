#pragma once

// The message-change commands on the wire: their answers as JSON and the
// readers of their arguments.

#include <larkspine/mail/core/json.hpp>
#include "model/changes.hpp"
#include <larkspine/mail/desktop/wire/args.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

// {"changed":..,"recoverable":..,"failed":[..]}
[[nodiscard]] std::string bulk_delete_result_to_json(const BulkDeleteResult& result);

// accountId, mailbox, uid, then the optional expectedUidValidity.
[[nodiscard]] std::expected<MessageChangeTarget, std::string> read_target(commands::Args& args);

// The target, then seen, flagged and answered.
[[nodiscard]] std::expected<MessageSetFlagsInput, std::string> read_message_set_flags(commands::Args& args);

// The target, then toMailbox.
[[nodiscard]] std::expected<MessageMoveInput, std::string> read_message_move(commands::Args& args);

// The selection, then updates.
[[nodiscard]] std::expected<BulkSetFlagsInput, std::string> read_bulk_set_flags(commands::Args& args);

// The selection, uids, then toMailbox.
[[nodiscard]] std::expected<BulkMoveInput, std::string> read_bulk_move(commands::Args& args);

// The selection, then uids.
[[nodiscard]] std::expected<BulkDeleteInput, std::string> read_bulk_delete(commands::Args& args);

}  // namespace larkspine::mail::desktop
