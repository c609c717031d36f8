#pragma once

// The server work of a draft: the message stored in the Drafts mailbox and
// the draft it replaces removed.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>
#include <larkspine/mail/desktop/model/send.hpp>
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace larkspine::mail::desktop::imap_ops {

// Appends `raw` as seen and draft to the first \Drafts, else the first named
// "Drafts" in any ASCII case, then removes the replaced draft in the same
// session (to the Trash when there is one); a failure to remove it is dropped.
[[nodiscard]] asio::awaitable<Result<SavedDraft>> store_draft(policy::ServerLogin login, policy::TlsTrust trust,
                                                              const std::string& raw,
                                                              std::optional<DraftIdentity> previous);

}  // namespace larkspine::mail::desktop::imap_ops
