#pragma once

// Putting a message into the outbox: the whole message when a submission
// certainly delivered nothing, or the recipients a server refused for now.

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

// A Queued row with every recipient Pending (each mailbox once), due at once.
[[nodiscard]] Result<Uuid> queue_unsent_message(const store::OutboxStore& outbox, const Uuid& account_id,
                                                const imap_ops::PreparedMessage& message, std::int64_t now);

// After a submission that the server answered: when it refused recipients
// for now (an explicit 4xx to RCPT or to the data, so nothing reached them),
// queues the message for those recipients only, the others recorded as
// settled, due after the first back-off. Marks them `retry_queued` and adds
// the warning; a failure to queue is logged and the outcome left as it was.
void queue_temporary_refusals(const store::OutboxStore& outbox, const Uuid& account_id,
                              const imap_ops::PreparedMessage& message, SendOutcome& outcome, std::int64_t now);

}  // namespace larkspine::mail::desktop::outbox_store
