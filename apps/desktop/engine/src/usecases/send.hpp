#pragma once

// Sending a composed message: the account, the OpenPGP engine, the sealed
// message, the submission with its Sent copy, and the outbox for what the
// server refused for now or certainly did not take.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>
#include <larkspine/mail/desktop/model/send.hpp>
#include <larkspine/mail/openpgp/engine.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "imap_ops/submit.hpp"

namespace larkspine::mail::desktop {
namespace state {
struct AppState;
}

inline constexpr std::string_view kQueuedAfterTransientFailure =
    "The message could not be sent and is waiting in the outbox. It has not been delivered yet.";

// The compose form checked in order (unsupported content, sender, To, at
// least one To, Cc, Bcc, attachments), the send decision taken and the
// message sealed as it says.
[[nodiscard]] Result<imap_ops::PreparedMessage> send_composed_message(std::string_view display_name,
                                                                      std::string_view email_address,
                                                                      ComposeInput input,
                                                                      const openpgp::AccountPgpEngine& engine);

// The body of message_send (no lock gate here); only files picked in this
// run are attached.
[[nodiscard]] asio::awaitable<Result<SendOutcome>> send_message(commands::CommandContext& context, ComposeInput input);

}  // namespace larkspine::mail::desktop
