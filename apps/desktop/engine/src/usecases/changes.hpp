#pragma once

// The message changes: one message's flags, move or delete, and the same on a
// selection of one mailbox. A single-message change that cannot reach the
// server for a passing reason is queued (sealed) for the background replay
// and answered as done, when its message is stored and the UIDVALIDITY the
// replay checks is known (the command's, else the mailbox's recorded one);
// otherwise the server's failure is answered. Bulk changes never queue. A
// change the server took brings the cached rows in line with it and drops
// the queued changes it supersedes.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include "model/changes.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>

namespace larkspine::mail::desktop {
namespace state {
struct AppState;
}

[[nodiscard]] asio::awaitable<Result<void>> message_set_flags(commands::CommandContext& context,
                                                              MessageSetFlagsInput input);
[[nodiscard]] asio::awaitable<Result<void>> message_move(commands::CommandContext& context, MessageMoveInput input);
// True when the message went (or, queued, may go) to the Trash.
[[nodiscard]] asio::awaitable<Result<bool>> message_delete(commands::CommandContext& context,
                                                           MessageChangeTarget target);

// Each answers the count of messages changed.
[[nodiscard]] asio::awaitable<Result<std::uint32_t>> messages_set_flags_bulk(commands::CommandContext& context,
                                                                             BulkSetFlagsInput input);
[[nodiscard]] asio::awaitable<Result<std::uint32_t>> messages_move_bulk(commands::CommandContext& context,
                                                                        BulkMoveInput input);
[[nodiscard]] asio::awaitable<Result<BulkDeleteResult>> messages_delete_bulk(commands::CommandContext& context,
                                                                             BulkDeleteInput input);

}  // namespace larkspine::mail::desktop
