#pragma once

// The server work shared by the account and mailbox commands. Every IMAP
// operation opens its own session and logs out; nothing is kept.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/imap/runner.hpp>
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <vector>

#include "imap_ops/session.hpp"

namespace larkspine::mail::desktop::imap_ops {

// Opens a session, lists every mailbox and logs out; a failed LOGOUT is dropped.
[[nodiscard]] asio::awaitable<Result<std::vector<imap::ImapListEntry>>> list_mailboxes(policy::ServerLogin login,
                                                                                       policy::TlsTrust trust);

// Logs in and out again; a failed LOGOUT fails the check.
[[nodiscard]] asio::awaitable<Result<void>> check_imap_login(policy::ServerLogin login, policy::TlsTrust trust);

// Opens an authenticated submission session and quits it; a QUIT not
// answered with 2xx fails the check. Nothing is sent.
[[nodiscard]] asio::awaitable<Result<void>> check_smtp_login(policy::ServerLogin login, policy::TlsTrust trust);

}  // namespace larkspine::mail::desktop::imap_ops
