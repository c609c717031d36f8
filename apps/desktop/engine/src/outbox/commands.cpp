/*
 * Serves one account's outbox: reads its rows, renders rows as compact JSON, and starts a drain on
 * request. Listing needs just a valid account id, while sending first loads the account with its
 * secret and then hands both to drain_outbox. Failures travel back as the Result's error.
 */
#include "outbox/commands.hpp"

#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>

#include "usecases/with_account.hpp"
#include "outbox/drain.hpp"

namespace larkspine::mail::desktop::outbox_store {

Result<std::vector<store::OutboxEntry>> outbox_list(state::AppState& state, std::string_view account_id) {
  auto id = parse_account_id(account_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return store::list_outbox_entries(state.outbox, *id);
}

std::string outbox_rows_to_json(const std::vector<store::OutboxEntry>& rows) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    // ordered_json keeps insertion order, so the keys come out as assigned below.
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["id"] = row.id.to_string();
    value["status"] = store::outbox_status_name(row.status);
    nlohmann::ordered_json recipients = nlohmann::ordered_json::array();
    for (const auto& recipient : row.recipients) recipients.push_back(recipient.recipient);
    value["recipients"] = std::move(recipients);
    value["attempts"] = row.attempts;
    // A default-constructed value is JSON null: the key is present even when no time is set, as
    // with lastError.
    value["nextAttemptAt"] =
        row.next_attempt_at ? nlohmann::ordered_json(*row.next_attempt_at) : nlohmann::ordered_json();
    value["lastError"] = row.last_error ? nlohmann::ordered_json(row.last_error->message) : nlohmann::ordered_json();
    value["createdAt"] = row.created_at;
    array.push_back(std::move(value));
  }
  return dump_compact(array);
}

// The id is taken by value, so it lives in the coroutine frame; `state`, `clock` and `notifier`
// are not owned and must outlive the await.
asio::awaitable<Result<std::uint32_t>> outbox_send_now(state::AppState& state, ServerTrust trust,
                                                       std::string account_id, const Clock* clock, Notifier* notifier) {
  auto loaded = with_account(state, account_id, SecretFailure::WithDriftCheck);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // `loaded` stays in this frame until the drain ends, which keeps the account alive meanwhile;
  // its secret is given up here.
  co_return co_await drain_outbox(state, trust, loaded->account, std::move(loaded->secret), clock, notifier);
}

}  // namespace larkspine::mail::desktop::outbox_store
