/*
 * Tries out a login against its mail servers, each conversation in one of the login's limited
 * turns and on its own thread. The listing runs inside with_session, while the two login checks
 * take their turn directly, so that the result of LOGOUT or QUIT becomes their answer.
 */
#include "imap_ops/server_checks.hpp"

#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/smtp/transport.hpp>

namespace larkspine::mail::desktop::imap_ops {

asio::awaitable<Result<std::vector<imap::ImapListEntry>>> list_mailboxes(policy::ServerLogin login,
                                                                         policy::TlsTrust trust) {
  co_return co_await with_session<std::vector<imap::ImapListEntry>>(
      login, trust, [](imap::ImapSession& session) -> asio::awaitable<Result<std::vector<imap::ImapListEntry>>> {
        co_return co_await imap::list(session);
      });
}

asio::awaitable<Result<void>> check_imap_login(policy::ServerLogin login, policy::TlsTrust trust) {
  // Capturing by reference holds because this coroutine, whose frame owns `login` and `trust`,
  // stays suspended until the turn's work is done.
  co_return co_await in_imap_turn<Result<void>>(login, [&]() -> asio::awaitable<Result<void>> {
    auto session = co_await imap::open_imap_session(login, trust);
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return co_await imap::logout(*session);
  });
}

asio::awaitable<Result<void>> check_smtp_login(policy::ServerLogin login, policy::TlsTrust trust) {
  co_return co_await in_smtp_turn<Result<void>>(login, [&]() -> asio::awaitable<Result<void>> {
    auto config = smtp::smtp_config_for_account(login, trust);
    if (!config) co_return std::unexpected(std::move(config.error()));
    // A failed connect is answered as it is, without a QUIT.
    if (auto connected = co_await smtp::smtp_connect(*config); !connected) co_return connected;
    co_return co_await smtp::smtp_quit(*config);
  });
}

}  // namespace larkspine::mail::desktop::imap_ops
