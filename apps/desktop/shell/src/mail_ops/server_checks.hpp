#pragma once

// The server work shared by the account and mailbox commands. Every IMAP
// operation opens its own session and logs out; nothing is kept.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/imap/runner.hpp>
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <vector>

namespace larkspine::mail::desktop::mail_ops {

// Runs `work` on a strand of its own: the protocol clients expect their
// operations (reads, writes, deadline timers) never to run on two runtime
// threads at once. T must be default-constructible.
template <class T>
asio::awaitable<T> on_own_strand(std::function<asio::awaitable<T>()> work) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(executor), std::move(work), asio::use_awaitable);
}

// Opens a session, lists every mailbox and logs out; a failed LOGOUT is dropped.
[[nodiscard]] asio::awaitable<Result<std::vector<imap::ImapListEntry>>> list_mailboxes(policy::ServerLogin login,
                                                                                       policy::TlsTrust trust);

// Logs in and out again; a failed LOGOUT fails the check.
[[nodiscard]] asio::awaitable<Result<void>> check_imap_login(policy::ServerLogin login, policy::TlsTrust trust);

// Opens an authenticated submission session and quits it; a QUIT not
// answered with 2xx fails the check. Nothing is sent.
[[nodiscard]] asio::awaitable<Result<void>> check_smtp_login(policy::ServerLogin login, policy::TlsTrust trust);

}  // namespace larkspine::mail::desktop::mail_ops
