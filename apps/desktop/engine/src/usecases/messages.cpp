/*
 * Answers message lists and searches for one mailbox, asking the IMAP server first and turning to
 * the local store only when that fails temporarily. A search with filters is the exception: it
 * runs on the local index alone. Live answers pass through noted_listing, which records the
 * mailbox's UIDVALIDITY before handing on the summaries; local answers skip it. When a fallback
 * has nothing to offer, the caller gets the server's error, not an empty list.
 */
#include "usecases/messages.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include "model/failure.hpp"
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/imap/validate.hpp>

#include <algorithm>

#include "cache/remember.hpp"
#include "cache/summaries.hpp"
#include "imap_ops/listing.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop {

namespace {

using Summaries = std::vector<MessageSummary>;

// A live answer for a mailbox: its row notes the SELECT's UIDVALIDITY, so a
// later list from the store carries it (and rows of an earlier one lose
// their UIDs); the summaries are answered.
Summaries noted_listing(state::AppState& state, Engine& engine, const Uuid& account_id, std::string_view mailbox,
                        imap_ops::ServerListing listing) {
  // A mailbox that is not cached has no row to note the value on; the summaries are returned all
  // the same.
  if (auto row = resolve_cached_mailbox(state.mailboxes, account_id, mailbox)) {
    note_selected_uid_validity(state.mailboxes, row->id, listing.uid_validity, engine.clock().unix_seconds());
  }
  return std::move(listing.summaries);
}

}  // namespace

asio::awaitable<Result<Summaries>> messages_list(commands::CommandContext& context,
                                                 commands::MailboxListingInput input) {
  state::AppState& state = context.state;
  Engine& engine = context.engine;
  auto loaded = with_account(state, input.account_id, SecretFailure::WithDriftCheck);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto listed = co_await imap_ops::list_server_messages(loaded->take_imap_login(), engine.server_trust().imap,
                                                        input.mailbox, input.limit);
  if (listed) co_return noted_listing(state, engine, loaded->id, input.mailbox, std::move(*listed));
  if (fails_only_for_now(listed.error())) {
    auto cached = cached_message_summaries(state.messages, state.mailboxes, loaded->id, input.mailbox, input.limit);
    // A store that fails or holds nothing does not replace the server's error.
    if (cached && !cached->empty()) {
      log::info(kCommandsLogTarget, "messages_list.served_from_cache", {{"mailbox", input.mailbox}});
      co_return std::move(*cached);
    }
  }
  co_return std::unexpected(provider_drift_warning(loaded->account, std::move(listed.error())));
}

asio::awaitable<Result<Summaries>> messages_search(commands::CommandContext& context,
                                                   commands::MessagesSearchInput input) {
  state::AppState& state = context.state;
  Engine& engine = context.engine;
  // `input` is held by value in the coroutine frame, so this reference survives the awaits below.
  const commands::MailboxListingInput& listing = input.listing;
  auto loaded = with_account(state, listing.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  // Decided before the login is taken, so a filtered search asks nothing of the server.
  if (input.filters.any()) {
    auto found = search_local_index(state, loaded->id, listing.mailbox, input.query, input.filters, listing.limit);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // An index without an answer becomes an empty result here, whereas the fallback below treats
    // it as no answer and returns the server's error.
    co_return found->value_or(Summaries{});
  }

  auto login = loaded->take_imap_login();
  const auto trust = engine.server_trust().imap;
  // A query of white space only, such as three spaces, lists the mailbox instead of searching it;
  // a failure there is returned directly, without trying the store.
  if (trim_white_space(input.query).empty()) {
    auto listed = co_await imap_ops::list_server_messages(std::move(login), trust, listing.mailbox, listing.limit);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return noted_listing(state, engine, loaded->id, listing.mailbox, std::move(*listed));
  }
  // A refused query fails before any connection, so no fallback can hide it.
  if (auto valid = imap::validate_search_text(input.query); !valid) co_return std::unexpected(std::move(valid.error()));

  auto found =
      co_await imap_ops::search_server_messages(std::move(login), trust, listing.mailbox, input.query, listing.limit);
  if (found) co_return noted_listing(state, engine, loaded->id, listing.mailbox, std::move(*found));
  if (fails_only_for_now(found.error())) {
    auto local = search_local_index(state, loaded->id, listing.mailbox, input.query, {}, listing.limit);
    // Three layers are tested in turn: the Result, the optional in it, then the list. The double
    // dereference below undoes the first two.
    if (local && *local && !(*local)->empty()) {
      log::info(kCommandsLogTarget, "messages_search.served_from_local_index");
      co_return std::move(**local);
    }
  }
  co_return std::unexpected(provider_drift_warning(loaded->account, std::move(found.error())));
}

}  // namespace larkspine::mail::desktop
