#include "usecases/sync.hpp"

#include <larkspine/mail/desktop/mailbox_cache.hpp>
#include <larkspine/mail/desktop/state.hpp>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/experimental/promise.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <optional>

#include "cache/remember.hpp"
#include "cache/search_index.hpp"
#include "imap_ops/session.hpp"
#include "imap_ops/sync.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop {

namespace {

// One pass's batch stored on the runtime's pool, so the session can fetch the
// next pass meanwhile. The batch is owned by the coroutine's frame.
asio::awaitable<Result<MailboxSyncResult>> store_pass(state::AppState& state, Uuid account_id, Uuid mailbox_id,
                                                      PassStart row, std::uint32_t uid_validity, FetchedBatch batch,
                                                      std::int64_t now) {
  // Called from a runtime thread, co_spawn would run this at once: yield
  // first, so the session goes on with the next fetch.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return store_batch(state, account_id, mailbox_id, row, uid_validity, batch, now);
}

using StoringPass = asio::experimental::promise<void(std::exception_ptr, Result<MailboxSyncResult>)>;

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
  auto row = resolve_cached_mailbox(state.mailboxes, *account_id, mailbox);
  if (!row) {
    co_return std::unexpected(with_diagnostic(
        with_message(new_mail_error(MailErrorKind::MailboxStateInvalid),
                     "This folder has not been listed yet, so there is nowhere to store its mail. Open the folder "
                     "list first."),
        "sync.mailbox_not_cached"));
  }
  now = std::max<std::int64_t>(0, now);

  auto login = imap_params_for_account(account, std::move(secret));
  // A pass is stored while the session fetches the next one: the store runs
  // on the runtime's pool (not the session's thread), and the passes are
  // stored one after another in UID order. The last pass's batch is handed
  // back unstored and written after LOGOUT. Every pass that was fetched is
  // stored, also when a later one fails.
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
        std::optional<StoringPass> storing;
        // A pass whose store failed ends the sync with that failure; the
        // batch fetched meanwhile is not stored.
        std::optional<MailError> store_failed;
        auto stored = [&]() -> asio::awaitable<void> {
          if (!storing) co_return;
          auto pass = co_await storing->async_wait(asio::use_awaitable);
          storing.reset();
          if (!pass) {
            store_failed = std::move(pass.error());
            co_return;
          }
          add_pass(done.total, *pass);
        };
        for (;;) {
          Result<FetchedBatch> batch = FetchedBatch{};
          if (first_uid) batch = co_await imap_ops::fetch_batch(session, *first_uid, last_uid, limit);
          co_await stored();
          if (store_failed) co_return std::unexpected(std::move(*store_failed));
          if (!batch) co_return std::unexpected(std::move(batch.error()));
          // Each pass moves last_uid on, so the passes end.
          const bool again = reach == SyncReach::Newest && batch->more && !batch->interrupted && batch->highest_uid;
          if (!again) {
            done.last = std::move(*batch);
            co_return done;
          }
          const std::uint32_t highest = *batch->highest_uid;
          storing.emplace(asio::co_spawn(
              pool, store_pass(state, *account_id, row->id, done.row, done.uid_validity, std::move(*batch), now),
              asio::experimental::use_promise));
          done.row = {done.uid_validity, highest};
          last_uid = highest;
          first_uid = imap_ops::next_uid(highest);
        }
      });
  auto synced = [&]() -> Result<MailboxSyncResult> {
    if (!passes) return std::unexpected(std::move(passes.error()));
    auto last = store_batch(state, *account_id, row->id, passes->row, passes->uid_validity, passes->last, now);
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

asio::awaitable<Result<MailboxSyncResult>> mailbox_sync(state::AppState& state, Engine& engine,
                                                        commands::MailboxListingInput input) {
  auto loaded = with_account(state, input.account_id, SecretFailure::WithDriftCheck);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return co_await desktop::sync_mailbox(state, engine.server_trust(), loaded->account, std::move(loaded->secret),
                                           input.mailbox, input.limit, engine.clock().unix_seconds());
}

}  // namespace larkspine::mail::desktop
