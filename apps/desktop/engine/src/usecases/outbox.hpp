#pragma once

// The outbox commands' use cases: the account's rows, and draining the
// account's outbox at once. No lock gate here.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/engine.hpp>
#include <larkspine/mail/store/outbox.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {
namespace state {
struct AppState;
}

// Every row of the account, oldest first; a well-formed id of an unknown
// account has none. The account itself is not looked up.
[[nodiscard]] Result<std::vector<store::OutboxEntry>> outbox_list(state::AppState& state, std::string_view account_id);

// The account, its password, then the drain; answers how many were sent.
[[nodiscard]] asio::awaitable<Result<std::uint32_t>> outbox_send_now(state::AppState& state, ServerTrust trust,
                                                                     std::string account_id,
                                                                     const Clock* clock = nullptr,
                                                                     Notifier* notifier = nullptr);

}  // namespace larkspine::mail::desktop
