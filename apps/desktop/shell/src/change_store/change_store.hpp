#pragma once

// The application's side of the offline change queue: one sealed row per
// change, written when a change could not reach the server.

#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/store/change_queue.hpp>
#include <larkspine/mail/store/handles.hpp>

#include <cstdint>
#include <string_view>

namespace larkspine::mail::desktop {

inline constexpr std::string_view kChangeStoreLogTarget = "larkspine_mail_desktop::change_store";

// Writes one queued change (attempts 0, no last error); false when it could
// not be written (logged), so the caller answers the original failure.
[[nodiscard]] bool enqueue_change(const store::ChangeQueueStore& store, const Uuid& account_id,
                                  const store::LocalChange& change, std::int64_t created_at);

}  // namespace larkspine::mail::desktop
