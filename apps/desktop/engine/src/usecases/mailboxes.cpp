// The folder listing with its store fallback, and the Archive folder lookup.

#include "usecases/mailboxes.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include "model/failure.hpp"
#include <larkspine/mail/desktop/state/state.hpp>

#include "imap_ops/folders.hpp"
#include "imap_ops/server_checks.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop {

asio::awaitable<Result<std::vector<MailboxEntry>>> mailboxes_list(commands::CommandContext& context,
                                                                  AccountIdInput input) {
  state::AppState& state = context.state;
  const ServerTrust trust = context.trust();
  const std::int64_t now = context.clock().unix_seconds();
  auto loaded = with_account(state, input.account_id, SecretFailure::WithDriftCheck);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // Refers into `loaded`, which lives in the coroutine frame and so stays valid across the
  // co_await.
  const Uuid& id = loaded->id;

  auto listing = co_await imap_ops::list_mailboxes(loaded->take_imap_login(), trust.imap);
  if (!listing) {
    // Only a temporary failure may be covered by the stored folders; any other is answered, so
    // that a stale list does not hide it.
    if (fails_only_for_now(listing.error())) {
      auto cached = cached_mailbox_list(state.mailboxes, id);
      // An empty or unreadable store falls through to the server's error, because an empty folder
      // list would look like a real answer.
      if (cached && !cached->empty()) {
        log::info(kCommandsLogTarget, "commands.mailboxes_list.served_from_cache");
        sort_for_display(*cached);
        co_return std::move(*cached);
      }
    }
    co_return std::unexpected(provider_drift_warning(loaded->account, std::move(listing.error())));
  }

  std::vector<MailboxEntry> entries;
  entries.reserve(listing->size());
  for (const auto& listed : *listing) entries.push_back(mailbox_list_entry(listed));
  // Folders that are not stored cannot be synchronised: a failed write is
  // answered as the StorageFailure it is (the folders written stay).
  if (auto remembered = remember_mailbox_listing(state.mailboxes, id, entries, now); !remembered) {
    co_return std::unexpected(std::move(remembered.error()));
  }
  // Sorted only after storing, so the store receives the server's order and the answer, live or
  // cached, is put in display order on its way out.
  sort_for_display(entries);
  co_return entries;
}

// Live only: it neither falls back to the stored folders nor stores the listing, so an unreachable
// server is an error here.
asio::awaitable<Result<std::optional<std::string>>> mailbox_archive_name(commands::CommandContext& context,
                                                                         AccountIdInput input) {
  // Every failure is answered as it is: no drift text here.
  auto loaded = with_account(context.state, input.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto listing = co_await imap_ops::list_mailboxes(loaded->take_imap_login(), context.trust().imap);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  // Works on the raw server listing, not on the converted entries that mailboxes_list answers.
  co_return archive_mailbox_name(*listing);
}

}  // namespace larkspine::mail::desktop
