#pragma once

// Saving a draft on the server.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/engine.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>
#include <larkspine/mail/desktop/model/send.hpp>

#include <asio/awaitable.hpp>

namespace larkspine::mail::desktop {
namespace state {
struct AppState;
}

// The body of message_save_draft (no lock gate here): a plain message in the
// Drafts mailbox, never signed or encrypted; the replaced draft goes to the
// Trash, and a failure to remove it is dropped.
[[nodiscard]] asio::awaitable<Result<SavedDraft>> save_draft(state::AppState& state, ServerTrust trust,
                                                             ComposeInput input);

}  // namespace larkspine::mail::desktop
