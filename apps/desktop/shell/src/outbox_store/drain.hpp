#pragma once

// Sending again what waits in the outbox, for one account.

#include <larkspine/crypto/secret_text.hpp>
#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/engine.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>

namespace larkspine::mail::desktop {
namespace state {
struct AppState;
}

namespace outbox_store {

// Gives up stale sends, then claims and submits due rows one at a time (at
// most 20), stopping at the first failure. Answers how many were accepted;
// never fails: every failure is logged.
[[nodiscard]] asio::awaitable<std::uint32_t> drain_outbox(state::AppState& state, ServerTrust trust,
                                                          const AccountView& account, SecretText password);

}  // namespace outbox_store
}  // namespace larkspine::mail::desktop
