#pragma once

// Synchronising a server mailbox into the message cache in passes: each pass
// takes the messages that arrived since the last one, oldest first, at most
// `limit`, and stores them. It only adds; nothing on the server is changed.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include "model/messages.hpp"
#include "model/sync.hpp"

#include <asio/awaitable.hpp>

#include "usecases/with_account.hpp"

#include <cstdint>
#include <string>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

// One sync of the mailbox the store already lists, as `reach` says; the
// store is written only between network waits.
[[nodiscard]] asio::awaitable<Result<MailboxSyncResult>> sync_mailbox(state::AppState& state, ServerTrust trust,
                                                                      const LoadedAccount& account, std::string mailbox,
                                                                      std::uint32_t limit, std::int64_t now,
                                                                      SyncReach reach = SyncReach::OnePass);
// The same for an account and its password that were not loaded together.
[[nodiscard]] asio::awaitable<Result<MailboxSyncResult>> sync_mailbox(state::AppState& state, ServerTrust trust,
                                                                      const Account& account, SecretText secret,
                                                                      std::string mailbox, std::uint32_t limit,
                                                                      std::int64_t now,
                                                                      SyncReach reach = SyncReach::OnePass);

// mailbox_sync: one pass of the account's mailbox.
[[nodiscard]] asio::awaitable<Result<MailboxSyncResult>> mailbox_sync(commands::CommandContext& context,
                                                                      commands::MailboxListingInput input);

}  // namespace larkspine::mail::desktop
