#pragma once

// The server work of drafts and sending: the composed message checked and
// sealed for the send, whether a failed submission certainly delivered
// nothing, and a draft stored in the Drafts mailbox.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>
#include <larkspine/mail/desktop/model/send.hpp>
#include <larkspine/mail/openpgp/engine.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "imap_ops/compose.hpp"
#include "imap_ops/submit.hpp"

namespace larkspine::mail::desktop::mail_ops {

// The compose form checked in order (unsupported content, sender, To, at
// least one To, Cc, Bcc, attachments), the send decision taken and the
// message sealed as it says.
[[nodiscard]] Result<PreparedMessage> send_composed_message(std::string_view display_name,
                                                            std::string_view email_address, ComposeInput input,
                                                            const openpgp::AccountPgpEngine& engine);

// True only for a Transient or AfterDelay failure whose diagnostic names an
// SMTP stage before DATA: nothing can have been delivered then.
[[nodiscard]] bool definitely_not_delivered(const MailError& error);

// Appends `raw` as seen and draft to the first \Drafts, else the first named
// "Drafts" in any ASCII case, then removes the replaced draft in the same
// session (to the Trash when there is one); a failure to remove it is dropped.
[[nodiscard]] asio::awaitable<Result<SavedDraft>> store_draft(policy::ServerLogin login, policy::TlsTrust trust,
                                                              const std::string& raw,
                                                              std::optional<DraftIdentity> previous);

}  // namespace larkspine::mail::desktop::mail_ops
