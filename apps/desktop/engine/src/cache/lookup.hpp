// Finding one stored message by its mailbox and UID.
#pragma once

#include <cstdint>
#include <optional>

#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/store/handles.hpp"
#include "larkspine/mail/store/messages.hpp"

namespace larkspine::mail::desktop {

// The row of that mailbox and UID not marked deleted; none also when the
// store fails (logged as "message_cache.find_by_uid_failed").
[[nodiscard]] std::optional<store::MessageRecord> find_by_uid(const store::MessagesStore& messages,
                                                              const Uuid& mailbox_id, std::uint32_t uid);
// The same, or without such a row one marked deleted: a message this app
// moved or deleted that the server still holds, flagged \Deleted, where it
// could not expunge it.
[[nodiscard]] std::optional<store::MessageRecord> find_by_uid_or_removed(const store::MessagesStore& messages,
                                                                         const Uuid& mailbox_id, std::uint32_t uid);

}  // namespace larkspine::mail::desktop
