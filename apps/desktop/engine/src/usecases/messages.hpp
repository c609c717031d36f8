#pragma once

// The message list: the newest messages of a server mailbox and the search,
// each answered from the store when the server cannot be reached.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include "model/messages.hpp"

#include <asio/awaitable.hpp>

#include <vector>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

// messages_list: the server's newest summaries; the stored ones when the
// server cannot be reached for now.
[[nodiscard]] asio::awaitable<Result<std::vector<MessageSummary>>> messages_list(commands::CommandContext& context,
                                                                                 commands::MailboxListingInput input);

// messages_search: with filters, the local index only; without, the server's
// text search (the local index when the server cannot be reached for now).
[[nodiscard]] asio::awaitable<Result<std::vector<MessageSummary>>> messages_search(commands::CommandContext& context,
                                                                                   commands::MessagesSearchInput input);

}  // namespace larkspine::mail::desktop
