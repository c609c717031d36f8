#pragma once

// The application's side of the offline change queue: one sealed row per
// change, written when a change could not reach the server; and what a
// change the server took means for the queue and the message cache.

#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include "model/changes.hpp"
#include <larkspine/mail/store/change_queue.hpp>
#include <larkspine/mail/store/handles.hpp>
#include <larkspine/mail/store/messages.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace larkspine::mail::desktop {

// Writes one queued change (attempts 0, no last error); false when it could
// not be written (logged), so the caller answers the original failure.
[[nodiscard]] bool enqueue_change(const store::ChangeQueueStore& store, const Uuid& account_id,
                                  const store::LocalChange& change, std::int64_t created_at);

// The stored message a change names; none for the folder changes.
[[nodiscard]] std::optional<Uuid> changed_message(const store::LocalChange& change);

// Brings the cached row in line with the outcome: the named flags set (the
// others, \Draft, \Deleted and keywords kept) or the row marked deleted.
// A failure is logged ("change_store.cache_update_failed"); the change stands.
void cache_outcome(const store::MessagesStore& messages, const store::MessageRecord& row, const MessageOutcome& outcome,
                   std::int64_t now);

// After a change made directly on the server: drops the changes of the same
// messages queued at or before `at` that it supersedes, so that a later
// replay does not undo it. A flag supersedes the queued changes of that flag;
// a move or delete every queued change of the message. Failures are logged.
void drop_superseded_changes(const store::ChangeQueueStore& store, const Uuid& account_id,
                             std::span<const MessageOutcome> outcomes, std::int64_t at);

}  // namespace larkspine::mail::desktop
