#pragma once

// Saving a draft on the server.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>
#include <larkspine/mail/desktop/model/send.hpp>

#include <larkspine/mail/store/change_queue.hpp>

#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "imap_ops/drafts.hpp"
#include "model/changes.hpp"

namespace larkspine::mail::desktop {
namespace state {
struct AppState;
}

// The body of message_save_draft (no lock gate here): a plain message in the
// Drafts mailbox, never signed or encrypted; the replaced draft is removed
// for good, never copied to the Trash. Its identity is queued as a
// RemoveReplacedDraft change before the new copy is stored and resolved once
// the server confirmed the removal, so a save cut off in between is finished
// by the next save or pass; a failure to remove it never fails the save.
// Only files picked in this run are attached.
[[nodiscard]] asio::awaitable<Result<SavedDraft>> save_draft(commands::CommandContext& context, ComposeInput input);

// The body of message_remove_draft: the draft a send delivered, removed for
// good (see imap_ops::remove_draft); one gone already counts as removed, and
// a queued removal of the same draft is resolved with it.
[[nodiscard]] asio::awaitable<Result<void>> remove_sent_draft(commands::CommandContext& context,
                                                              MessageChangeTarget target);

inline constexpr std::string_view kDraftAlreadySent =
    "This message was sent already. Its draft is not sent a second time.";
inline constexpr std::string_view kDraftRemoved =
    "This draft was replaced or sent already. Open Drafts again to find the current one.";

// Refuses a send or save whose previous draft must not become a message
// again: its message waits in the outbox or went out from there (a send of
// the draft would deliver it a second time), or the draft was replaced or
// sent already (flagged \Deleted as this app last saw it on the server).
// The draft itself stays where it is.
[[nodiscard]] Result<void> check_previous_draft(const state::AppState& state, const Uuid& account_id,
                                                const std::optional<DraftIdentity>& draft);

// The account's queued draft removals not yet confirmed, oldest first.
[[nodiscard]] std::vector<store::QueuedChange> unconfirmed_draft_removals(const state::AppState& state,
                                                                          const Uuid& account_id);
// The removal that a RemoveReplacedDraft change names.
[[nodiscard]] imap_ops::UnconfirmedDraftRemoval removal_of(const store::LocalChange& change);

}  // namespace larkspine::mail::desktop
