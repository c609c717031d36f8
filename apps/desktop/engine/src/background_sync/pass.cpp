#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/store/accounts.hpp>
#include <larkspine/mail/store/change_queue.hpp>
#include <larkspine/mail/store/outbox.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "background_sync/background_sync.hpp"
#include "imap_ops/listing.hpp"
#include "imap_ops/sync.hpp"
#include "usecases/sync.hpp"
#include "outbox/drain.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop::background_sync {

namespace {

constexpr std::string_view kInbox = "INBOX";

// The error with its diagnostic, for the log.
std::string error_for_log(const MailError& error) {
  std::string text = format_mail_error(error);
  if (error.diagnostic) text += " (" + *error.diagnostic + ")";
  return text;
}

// Whether the store holds work for the account that needs its server: a
// change the replay would try, or an outbox row due now. Without, a
// maintenance pass leaves the account (and the keychain) alone. A store
// failure is logged and counts as no work.
bool has_queued_work(state::AppState& state, const Uuid& id, std::int64_t now) {
  auto changes = store::pending_changes(state.change_queue, id, store::kReplayAttemptBound, 1);
  if (!changes) {
    log::warn(kCacheLogTarget, "change_store.pending_failed", {{"error", format_mail_error(changes.error())}});
  } else if (!changes->empty()) {
    return true;
  }
  // A send still running in this process is not stalled, however old its claim looks.
  outbox_store::refresh_running_sends(state, now);
  auto stalled = store::has_stalled_outbox_send(state.outbox, id, now - outbox_store::kStaleSendSeconds);
  if (!stalled) {
    log::warn(kOutboxLogTarget, "outbox.due_check_failed", {{"error", format_mail_error(stalled.error())}});
  } else if (*stalled) {
    return true;
  }
  auto due = store::has_due_outbox_entry(state.outbox, id, now);
  if (!due) {
    log::warn(kOutboxLogTarget, "outbox.due_check_failed", {{"error", format_mail_error(due.error())}});
    return false;
  }
  return *due;
}

}  // namespace

NotificationText new_mail_notification(std::uint32_t count, const DesktopSettings& settings, const Account& account) {
  NotificationText text;
  text.title = count == 1 ? std::string("New mail") : std::to_string(count) + " new messages";
  text.body = settings.show_account_in_notifications ? "For " + account.email_address
                                                     : std::string("Open Quillpost to read it.");
  return text;
}

std::uint32_t count_new_uids(const std::set<std::uint32_t>* previous, const std::set<std::uint32_t>& listed) {
  if (previous == nullptr) return 0;
  std::uint32_t count = 0;
  for (const std::uint32_t uid : listed) {
    if (!previous->contains(uid)) ++count;
  }
  return count;
}

asio::awaitable<void> BackgroundSync::run_pass(PassKind kind) {
  auto state = engine_.state();
  if (!state) co_return;
  const DesktopSettings settings = state::settings_snapshot(*state);
  // The store logs its own failure; the pass then has no accounts.
  auto records = store::list_accounts(state->accounts);
  if (!records) co_return;
  for (const auto& record : *records) co_await run_account(kind, settings, record.id);
}

asio::awaitable<void> BackgroundSync::run_account(PassKind kind, const DesktopSettings& settings,
                                                  const Uuid& account_id) {
  auto state = engine_.state();
  // With sync off the keychain is read only for work waiting in the store.
  if (kind == PassKind::Maintenance && !has_queued_work(*state, account_id, engine_.clock().unix_seconds())) {
    co_return;
  }
  auto loaded = with_account(*state, account_id);
  if (!loaded) {
    log::warn(kBackgroundSyncLogTarget, "background_sync.credential_unavailable");
    co_return;
  }
  const Account& account = loaded->account;
  const ServerTrust trust = engine_.server_trust();

  if (kind == PassKind::Full) {
    // A pass catches the INBOX up to its newest message in one session, in
    // batches of `message_fetch_limit`, rather than one batch per interval.
    auto synced =
        co_await desktop::sync_mailbox(*state, trust, *loaded, std::string(kInbox), settings.message_fetch_limit,
                                       engine_.clock().unix_seconds(), SyncReach::Newest);
    if (!synced)
      log::warn(kBackgroundSyncLogTarget, "background_sync.store_sync_failed",
                {{"error", error_for_log(synced.error())}});
  }

  (void)co_await replay_changes(engine_, *loaded);

  const auto notifier = engine_.notifier();
  const std::uint32_t sent =
      co_await outbox_store::drain_outbox(*state, trust, *loaded, engine_.clock(), notifier.get());
  if (sent > 0) log::info(kBackgroundSyncLogTarget, "background_sync.outbox_drained", {{"sent", std::to_string(sent)}});

  if (kind != PassKind::Full) co_return;

  auto listed = co_await imap_ops::list_server_messages(imap_params_for_account(account, loaded->secret), trust.imap,
                                                        std::string(kInbox), settings.message_fetch_limit);
  if (!listed) {
    log::warn(kBackgroundSyncLogTarget, "background_sync.provider_unavailable");
    co_return;
  }
  std::set<std::uint32_t> uids;
  for (const auto& summary : listed->summaries) uids.insert(summary.uid);
  const auto previous = previous_listings_.find(account.id);
  const std::uint32_t count = count_new_uids(previous == previous_listings_.end() ? nullptr : &previous->second, uids);
  previous_listings_[account.id] = std::move(uids);

  if (count == 0 || !settings.new_mail_notifications) co_return;
  auto text = new_mail_notification(count, settings, account);
  engine_.notify(std::move(text.title), std::move(text.body));
}

}  // namespace larkspine::mail::desktop::background_sync
