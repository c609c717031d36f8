#pragma once

// Saving drafts on the server and sending composed messages, with the outbox
// as the fallback for a message that certainly was not delivered.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/desktop/engine.hpp>
#include <larkspine/mail/openpgp/engine.hpp>
#include <larkspine/mail/store/handles.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imap_ops/compose.hpp"
#include "imap_ops/submit.hpp"

namespace larkspine::mail::desktop {
namespace state {
struct AppState;
}

namespace mail_ops {

inline constexpr std::string_view kQueuedAfterTransientFailure =
    "The message could not be sent and is waiting in the outbox. It has not been delivered yet.";
// The report's warning when recipients refused for now wait in the outbox.
inline constexpr std::string_view kQueuedForSomeRecipients =
    "Some recipients could not take the message now. It is waiting in the outbox and will be sent to them later.";

// The compose form checked in order (unsupported content, sender, To, at
// least one To, Cc, Bcc, attachments), the send decision taken and the
// message sealed as it says.
[[nodiscard]] Result<PreparedMessage> send_composed_message(std::string_view display_name,
                                                            std::string_view email_address, ComposeInput input,
                                                            const openpgp::AccountPgpEngine& engine);

// True only for a Transient or AfterDelay failure whose diagnostic names an
// SMTP stage before DATA: nothing can have been delivered then.
[[nodiscard]] bool definitely_not_delivered(const MailError& error);

// The same raw message always maps to the same id (UUID v5 over its bytes).
[[nodiscard]] Uuid outbox_message_id(std::string_view raw);

// A Queued row with every recipient Pending (each mailbox once), due at once.
[[nodiscard]] Result<Uuid> queue_unsent_message(const store::OutboxStore& outbox, const Uuid& account_id,
                                                const PreparedMessage& message, std::int64_t now);

// After a submission that the server answered: when it refused recipients
// for now (an explicit 4xx to RCPT or to the data, so nothing reached them),
// queues the message for those recipients only, the others recorded as
// settled, due after the first back-off. Marks them `retry_queued` and adds
// the warning; a failure to queue is logged and the outcome left as it was.
void queue_temporary_refusals(const store::OutboxStore& outbox, const Uuid& account_id, const PreparedMessage& message,
                              SendOutcome& outcome, std::int64_t now);

// The body of message_send (no lock gate here).
[[nodiscard]] asio::awaitable<Result<SendOutcome>> send_message(state::AppState& state, ServerTrust trust,
                                                                ComposeInput input, std::int64_t now);
[[nodiscard]] std::string send_report_to_json(const SendOutcome& outcome);

struct SavedDraft {
  std::string mailbox;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid;
};

// The body of message_save_draft (no lock gate here): a plain message in the
// Drafts mailbox, never signed or encrypted; the replaced draft goes to the
// Trash, and a failure to remove it is dropped.
[[nodiscard]] asio::awaitable<Result<SavedDraft>> save_draft(state::AppState& state, ServerTrust trust,
                                                             ComposeInput input);
[[nodiscard]] std::string saved_draft_to_json(const SavedDraft& draft);

}  // namespace mail_ops
}  // namespace larkspine::mail::desktop
