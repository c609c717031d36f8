#pragma once

// Putting a message into the outbox: held there while a direct send runs,
// with what the server answered recorded afterwards.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/desktop/model/send.hpp>
#include <larkspine/mail/store/handles.hpp>

#include <cstdint>
#include <string_view>

#include "imap_ops/submit.hpp"

namespace larkspine::mail::desktop::outbox_store {

// The report's warning when recipients refused for now wait in the outbox.
inline constexpr std::string_view kQueuedForSomeRecipients =
    "Some recipients could not take the message now. It is waiting in the outbox and will be sent to them later.";

// The same raw message always maps to the same id (UUID v5 over its bytes).
[[nodiscard]] Uuid outbox_message_id(std::string_view raw);

// Refused by a direct send: the same message bytes have a row already.
inline constexpr std::string_view kAlreadyInOutbox = "This message is already in the outbox.";

// A Queued row with every recipient Pending (each mailbox once), due at once.
[[nodiscard]] Result<Uuid> queue_unsent_message(const store::OutboxStore& outbox, const Uuid& account_id,
                                                const imap_ops::PreparedMessage& message, std::int64_t now);

// The row a direct send writes before its SMTP dialogue: claimed ("Sending",
// no attempt counted, step before_data), every recipient Pending, so that a
// kill at any moment is settled by the outbox's recovery like a drain's
// attempt. Answers the row's id.
[[nodiscard]] Result<Uuid> hold_message_for_sending(const store::OutboxStore& outbox, const Uuid& account_id,
                                                    const imap_ops::PreparedMessage& message, std::int64_t now);

// After a direct send that the server answered, the held row `row` is
// withdrawn when nothing is left to do for it (no recipient refused for now,
// no Sent copy owed). Otherwise it ends as a drain's: the recipients
// accepted, refused for good, or refused for now (an explicit 4xx to RCPT or
// to the data, so nothing reached them), the last tried again after the first
// back-off; a delivery whose Sent copy failed keeps the copy owed. Marks those
// refused for now `retry_queued` and adds the warning; a failure to record is
// logged and the outcome left as it was.
void settle_sent_message(const store::OutboxStore& outbox, const Uuid& row, SendOutcome& outcome, std::int64_t now);

}  // namespace larkspine::mail::desktop::outbox_store
