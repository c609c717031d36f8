#pragma once

// The frame of every IMAP conversation of the server work: a thread of its
// own, a session opened, the work run with it, and LOGOUT on every path once
// the session was opened.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/conversations.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <functional>

namespace larkspine::mail::desktop::imap_ops {

// Opens a session on a conversation thread, runs `work` with it (as many steps as it
// likes) and logs out whatever the work gave; a failed LOGOUT is dropped and
// the work's outcome answered. A session that could not be opened answers the
// opening's failure and runs nothing.
template <class T>
asio::awaitable<Result<T>> with_session(const policy::ServerLogin& login, const policy::TlsTrust& trust,
                                        std::function<asio::awaitable<Result<T>>(imap::ImapSession&)> work) {
  co_return co_await on_own_thread<Result<T>>([&]() -> asio::awaitable<Result<T>> {
    auto session = co_await imap::open_imap_session(login, trust);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto outcome = co_await work(*session);
    (void)co_await imap::logout(*session);
    co_return outcome;
  });
}

}  // namespace larkspine::mail::desktop::imap_ops
