#pragma once

// Sending again what waits in the outbox, for one account.

#include <larkspine/crypto/secret_text.hpp>
#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/engine.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace larkspine::mail::desktop {
namespace state {
struct AppState;
}

namespace outbox_store {

inline constexpr std::string_view kOutboxStoreTarget = "larkspine_mail_desktop::outbox_store";
inline constexpr std::int64_t kStaleSendSeconds = 900;
inline constexpr std::uint32_t kRoundsPerDrain = 20;

// min(60 x 2^min(attempts, 6), 3600) seconds: the wait after an attempt that
// delivered nothing, or that left recipients temporarily refused.
[[nodiscard]] std::int64_t retry_delay_seconds(std::uint32_t attempts);

// Gives up stale sends, then claims and submits due rows one at a time (at
// most 20), stopping at the first failure. Answers how many were accepted;
// never fails: every failure is logged. A row whose recipients were partly
// refused for now is scheduled again after the back-off and ends the call,
// like a failed submission. `clock` is the system clock unless given.
[[nodiscard]] asio::awaitable<std::uint32_t> drain_outbox(state::AppState& state, ServerTrust trust,
                                                          const AccountView& account, SecretText password,
                                                          const Clock* clock = nullptr);

}  // namespace outbox_store
}  // namespace larkspine::mail::desktop
