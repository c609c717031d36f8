#include "usecases/sync.hpp"

#include "runtime/conversations.hpp"
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include <larkspine/mail/desktop/state/state.hpp>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "cache/remember.hpp"
#include "cache/search_index.hpp"
#include "imap_ops/session.hpp"
#include "imap_ops/sync.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop {

namespace {

void add_pass(MailboxSyncResult& total, const MailboxSyncResult& pass) {
  total.stored += pass.stored;
  total.skipped_encrypted += pass.skipped_encrypted;
  total.uid_validity_changed = total.uid_validity_changed || pass.uid_validity_changed;
  total.last_uid = pass.last_uid;
  total.passes += pass.passes;
}

}  // namespace

asio::awaitable<Result<MailboxSyncResult>> sync_mailbox(state::AppState& state, ServerTrust trust,
                                                        const Account& account, SecretText secret, std::string mailbox,
                                                        std::uint32_t limit, std::int64_t now, SyncReach reach) {
  auto account_id = parse_account_id(account.id);
  if (!account_id) co_return std::unexpected(std::move(account_id.error()));
  const LoadedAccount loaded{account, *account_id, std::move(secret)};
  co_return co_await sync_mailbox(state, std::move(trust), loaded, std::move(mailbox), limit, now, reach);
}

asio::awaitable<Result<MailboxSyncResult>> sync_mailbox(state::AppState& state, ServerTrust trust,
                                                        const LoadedAccount& loaded, std::string mailbox,
                                                        std::uint32_t limit, std::int64_t now, SyncReach reach) {
  const Account& account = loaded.account;
  auto row = resolve_cached_mailbox(state.mailboxes, loaded.id, mailbox);
  if (!row) {
    co_return std::unexpected(with_diagnostic(
        with_message(new_mail_error(MailErrorKind::MailboxStateInvalid),
                     "This folder has not been listed yet, so there is nowhere to store its mail. Open the folder "
                     "list first."),
        "sync.mailbox_not_cached"));
  }
  now = std::max<std::int64_t>(0, now);

  auto login = imap_params_for_account(account, loaded.secret);
  // A pass is stored while the session fetches the next one: the store runs
  // on the runtime's pool (not the session's thread) and the session resumes
  // on its own thread once both ended, so the passes are stored one after
  // another in UID order and the session never waits on a pool thread. The
  // last pass's batch is handed back unstored and written after LOGOUT.
  // Every pass that was fetched is stored, also when a later one fails.
  const auto pool = co_await asio::this_coro::executor;
  struct Passes {
    MailboxSyncResult total;
    PassStart row;
    std::uint32_t uid_validity = 0;
    FetchedBatch last;
  };
  auto passes = co_await imap_ops::with_session<Passes>(
      login, trust.imap, [&](imap::ImapSession& session) -> asio::awaitable<Result<Passes>> {
        auto start = co_await imap_ops::select_for_sync(session, mailbox, row->uid_validity, row->last_uid, limit);
        if (!start) co_return std::unexpected(std::move(start.error()));
        Passes done;
        done.row = PassStart{row->uid_validity, row->last_uid};
        done.uid_validity = start->uid_validity;
        std::optional<std::uint32_t> first_uid = start->first_uid;
        std::optional<std::uint32_t> last_uid = start->last_uid;
        const bool counted_new = start->counted_new;
        // The new UIDs are listed once, at the first pass; mail that arrives
        // during the passes is left to the next sync.
        std::optional<std::vector<std::uint32_t>> listed;
        auto fetch = [&]() -> asio::awaitable<Result<FetchedBatch>> {
          if (!first_uid) co_return FetchedBatch();
          if (!listed) {
            auto uids = co_await imap_ops::list_new_uids(session, *first_uid, last_uid, counted_new);
            if (!uids) co_return std::unexpected(std::move(uids.error()));
            listed = std::move(*uids);
          }
          co_return co_await imap_ops::fetch_batch(session, *listed, *first_uid, limit);
        };
        // The pass before the one being fetched, and where its store starts.
        std::optional<FetchedBatch> storing;
        PassStart storing_row;
        for (;;) {
          Result<FetchedBatch> batch;
          if (storing) {
            auto [fetched, stored] = co_await alongside<Result<FetchedBatch>, Result<MailboxSyncResult>>(
                fetch(), pool,
                [&] { return store_batch(state, loaded.id, row->id, storing_row, done.uid_validity, *storing, now); });
            storing.reset();
            // A pass whose store failed ends the sync with that failure; the
            // batch fetched meanwhile is not stored.
            if (!stored) co_return std::unexpected(std::move(stored.error()));
            add_pass(done.total, *stored);
            batch = std::move(fetched);
          } else {
            batch = co_await fetch();
          }
          if (!batch) co_return std::unexpected(std::move(batch.error()));
          // Each pass moves last_uid on, so the passes end.
          const bool again = reach == SyncReach::Newest && batch->more && !batch->interrupted && batch->highest_uid;
          if (!again) {
            done.last = std::move(*batch);
            co_return done;
          }
          const std::uint32_t highest = *batch->highest_uid;
          storing = std::move(*batch);
          storing_row = done.row;
          done.row = {done.uid_validity, highest};
          last_uid = highest;
          first_uid = imap_ops::next_uid(highest);
        }
      });
  auto synced = [&]() -> Result<MailboxSyncResult> {
    if (!passes) return std::unexpected(std::move(passes.error()));
    auto last = store_batch(state, loaded.id, row->id, passes->row, passes->uid_validity, passes->last, now);
    if (!last) return std::unexpected(std::move(last.error()));
    add_pass(passes->total, *last);
    return std::move(passes->total);
  }();
  if (!synced) {
    note_sync_error(state.mailboxes, row->id, now);
    co_return std::unexpected(provider_drift_warning(account, std::move(synced.error())));
  }
  // A big catch-up or a first sync leaves many index segments: merge them.
  co_await merge_search_index_after_sync(state.messages, synced->stored, !row->last_uid.has_value());
  co_return synced;
}

asio::awaitable<Result<MailboxSyncResult>> mailbox_sync(commands::CommandContext& context,
                                                        commands::MailboxListingInput input) {
  auto loaded = with_account(context.state, input.account_id, SecretFailure::WithDriftCheck);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return co_await desktop::sync_mailbox(context.state, context.trust(), *loaded, input.mailbox, input.limit,
                                           context.clock().unix_seconds());
}

}  // namespace larkspine::mail::desktop
