#pragma once

// The outbox commands' use cases: the account's rows, and draining the
// account's outbox at once. No lock gate here.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/model/account.hpp>
#include <larkspine/mail/store/outbox.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {
// Every row of the account, oldest first; a well-formed id of an unknown
// account has none. The account itself is not looked up.
[[nodiscard]] Result<std::vector<store::OutboxEntry>> outbox_list(commands::CommandContext& context,
                                                                  AccountIdInput input);

// The account, its password, then the drain on the context's clock, telling
// the context's notifier; answers how many were sent.
[[nodiscard]] asio::awaitable<Result<std::uint32_t>> outbox_send_now(commands::CommandContext& context,
                                                                     AccountIdInput input);

}  // namespace larkspine::mail::desktop
