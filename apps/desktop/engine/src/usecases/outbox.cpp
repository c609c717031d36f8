// The outbox use cases: the rows of an account and a drain at once.

#include "usecases/outbox.hpp"

#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/state.hpp>

#include "outbox/drain.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop {

Result<std::vector<store::OutboxEntry>> outbox_list(state::AppState& state, std::string_view account_id) {
  auto id = parse_account_id(account_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return store::list_outbox_entries(state.outbox, *id);
}

asio::awaitable<Result<std::uint32_t>> outbox_send_now(state::AppState& state, ServerTrust trust,
                                                       std::string account_id, const Clock* clock, Notifier* notifier) {
  auto loaded = with_account(state, account_id, SecretFailure::WithDriftCheck);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return co_await outbox_store::drain_outbox(state, trust, loaded->account, std::move(loaded->secret), clock,
                                                notifier);
}

}  // namespace larkspine::mail::desktop
