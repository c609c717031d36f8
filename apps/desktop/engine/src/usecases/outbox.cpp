// The outbox use cases: the rows of an account and a drain at once.

#include "usecases/outbox.hpp"

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/state/state.hpp>

#include "outbox/drain.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop {

Result<std::vector<store::OutboxEntry>> outbox_list(commands::CommandContext& context, AccountIdInput input) {
  // Only the id's form is checked here: a malformed one is answered with the parse error before
  // the store is asked.
  auto id = parse_account_id(input.account_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return store::list_outbox_entries(context.state.outbox, *id);
}

asio::awaitable<Result<std::uint32_t>> outbox_send_now(commands::CommandContext& context, AccountIdInput input) {
  auto loaded = with_account(context.state, input.account_id, SecretFailure::WithDriftCheck);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // The drain gets a bare pointer, so this local holds the notifier in the coroutine's frame until
  // the awaited drain has ended.
  const auto notifier = context.notifier();
  // The password is moved out and `loaded` has none afterwards; the account stays there for the
  // drain.
  co_return co_await outbox_store::drain_outbox(context.state, context.trust(), loaded->account,
                                                std::move(loaded->secret), &context.clock(), notifier.get());
}

}  // namespace larkspine::mail::desktop
