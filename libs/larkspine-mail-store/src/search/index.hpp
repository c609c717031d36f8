// Writing the full-text index: the entry of one message, replaced inside the
// transaction of the write that changed the message.
#pragma once

#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/store/db.hpp"
#include "larkspine/mail/store/messages.hpp"
#include "larkspine/mail/store/search.hpp"

namespace larkspine::mail::store {

// Replaces the entry of the message stored under `row_id` (the record's own
// id is not used); runs inside the caller's transaction on its locked connection.
[[nodiscard]] Result<void> index_message(const LockedConnection& conn, const Uuid& row_id, const MessageRecord& record,
                                         const SearchDocument& document);

}  // namespace larkspine::mail::store
