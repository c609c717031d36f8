#pragma once

// The frame of every IMAP conversation of the server work: a turn among the
// login's few sessions, a thread of its own, a session opened, the work run
// with it, and LOGOUT on every path once the session was opened. SMTP
// conversations take their turns the same way.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/text.hpp>
#include "runtime/conversations.hpp"
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace larkspine::mail::desktop::imap_ops {

// IMAP sessions one login may have open at once. Servers count a user's
// connections from one address (Dovecot allows 10 by default, others fewer),
// and the user's other clients share that count; four lets a listing, a
// message being read and the background pass run side by side and leaves
// the rest of the server's allowance to those clients.
inline constexpr std::size_t kImapSessionsPerLogin = 4;
// SMTP submissions one login may have open at once: a send of the user's
// beside the outbox drain.
inline constexpr std::size_t kSmtpSessionsPerLogin = 2;

// What the turns of a login are counted by: the server as the server sees
// it and the user name (two accounts with the same login share the count,
// as they do on the server).
[[nodiscard]] inline std::string login_turn_key(std::string_view protocol, const policy::ServerLogin& login) {
  return std::string(protocol) + " " + to_ascii_lower(login.host) + ":" + std::to_string(login.port) + " " +
         login.username;
}

// Runs `work` on a conversation thread once the login has a free IMAP turn;
// commands beyond the limit wait their turn in the order they came, and each
// one's timeouts start once its turn came.
template <class T>
asio::awaitable<T> in_imap_turn(const policy::ServerLogin& login, std::function<asio::awaitable<T>()> work) {
  const ConversationTurn turn = co_await take_turn(login_turn_key("imap", login), kImapSessionsPerLogin);
  co_return co_await on_own_thread<T>(std::move(work));
}

// The same for an SMTP conversation of the login.
template <class T>
asio::awaitable<T> in_smtp_turn(const policy::ServerLogin& login, std::function<asio::awaitable<T>()> work) {
  const ConversationTurn turn = co_await take_turn(login_turn_key("smtp", login), kSmtpSessionsPerLogin);
  co_return co_await on_own_thread<T>(std::move(work));
}

// Opens a session in the login's turn, runs `work` with it (as many steps as
// it likes) and logs out whatever the work gave; a failed LOGOUT is dropped
// and the work's outcome answered. A session that could not be opened
// answers the opening's failure and runs nothing.
template <class T>
asio::awaitable<Result<T>> with_session(const policy::ServerLogin& login, const policy::TlsTrust& trust,
                                        std::function<asio::awaitable<Result<T>>(imap::ImapSession&)> work) {
  co_return co_await in_imap_turn<Result<T>>(login, [&]() -> asio::awaitable<Result<T>> {
    auto session = co_await imap::open_imap_session(login, trust);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto outcome = co_await work(*session);
    (void)co_await imap::logout(*session);
    co_return outcome;
  });
}

}  // namespace larkspine::mail::desktop::imap_ops
