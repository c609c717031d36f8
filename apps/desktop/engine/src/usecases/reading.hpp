#pragma once

// Reading one message from the server: opened through the account's OpenPGP
// engine when there is one, marked seen, and remembered in the store.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include "model/messages.hpp"
#include <larkspine/mail/desktop/pgp_engine.hpp>

#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

// The account's OpenPGP engine, or none (logged as `failure_event`): mail
// that needs no key can still be read.
[[nodiscard]] std::optional<LoadedPgpEngine> optional_pgp_engine(state::AppState& state, const Account& account,
                                                                 std::string_view failure_event);

// message_get: the whole message, opened, with the mailbox's UIDVALIDITY and
// its flag. With an expected UIDVALIDITY other than the server's it fails
// before anything is fetched or stored. Its body is remembered in the cache
// under the mailbox's UIDVALIDITY; that write waits for the answer when the
// context has after-answer steps, holding its place at the database meanwhile.
[[nodiscard]] asio::awaitable<Result<commands::MessageDetail>> message_get(commands::CommandContext& context,
                                                                           commands::MessageGetInput request);

}  // namespace larkspine::mail::desktop
