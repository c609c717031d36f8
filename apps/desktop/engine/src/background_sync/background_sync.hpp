#pragma once

// The background task: every tick it decides from the settings and the app
// lock whether a pass is due; a pass fetches each account's new INBOX mail,
// replays the changes queued while offline, drains the outbox and posts a
// desktop notification for new mail. Nothing is reported to the frontend.

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include "model/notification.hpp"
#include <larkspine/mail/desktop/settings/settings.hpp>

#include <asio/awaitable.hpp>

#include "outbox/background_policy.hpp"
#include "usecases/with_account.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace larkspine::mail::desktop::background_sync {

using background_policy::kTickSeconds;

// What one tick runs.
//  - Full: the whole pass (sync on, app unlocked).
//  - Maintenance: only the password, change replay and outbox drain of each
//    account (sync off, app unlocked), so that queued changes and messages
//    are retried also with the default settings; an account with neither a
//    queued change nor an outbox row due is left alone, its password unread.
enum class PassKind : std::uint8_t { Full, Maintenance };

// The elapsed count. A locked tick resets it and runs nothing; a tick in
// another mode than the previous one (sync switched on or off) starts the
// count again from 0, so a disabled tick also resets the sync count.
class TickCounter {
 public:
  [[nodiscard]] std::optional<PassKind> on_tick(const DesktopSettings& settings, bool unlocked);
  [[nodiscard]] std::uint64_t elapsed_secs() const { return elapsed_secs_; }

 private:
  std::uint64_t elapsed_secs_ = 0;
  std::optional<PassKind> mode_;
};

// The title and body for `count` (> 0) new messages of `account`.
[[nodiscard]] NotificationText new_mail_notification(std::uint32_t count, const DesktopSettings& settings,
                                                     const Account& account);

// The number of UIDs of `listed` that the previous listing did not hold: 0
// without a previous listing, all of them after an empty one.
[[nodiscard]] std::uint32_t count_new_uids(const std::set<std::uint32_t>* previous,
                                           const std::set<std::uint32_t>& listed);

// The loop's state for the life of the process: the count and the previous
// INBOX listing per account id. Ticks and passes run one at a time.
class BackgroundSync {
 public:
  explicit BackgroundSync(Engine& engine) : engine_(engine) {}

  // One tick after its sleep: snapshot, lock check, count, maybe a pass.
  [[nodiscard]] asio::awaitable<void> tick();
  // One pass of the given kind over every account, to its end.
  [[nodiscard]] asio::awaitable<void> run_pass(PassKind kind);

  [[nodiscard]] const TickCounter& counter() const { return counter_; }

 private:
  // The account loaded once with its password (skipped when either fails),
  // then its work, every step on that one load.
  [[nodiscard]] asio::awaitable<void> run_account(PassKind kind, const DesktopSettings& settings,
                                                  const Uuid& account_id);

  Engine& engine_;
  TickCounter counter_;
  std::map<std::string, std::set<std::uint32_t>> previous_listings_;
};

// Replays the account's pending changes (at most 50 with fewer than 8
// attempts, oldest first); answers how many were applied.
[[nodiscard]] asio::awaitable<std::uint32_t> replay_changes(Engine& engine, const LoadedAccount& account);
// The same for an account and its password that were not loaded together.
[[nodiscard]] asio::awaitable<std::uint32_t> replay_changes(Engine& engine, const Account& account,
                                                            const SecretText& password);

struct LoopOptions {
  // Production sleeps 15 s per tick; tests drive the ticks through the
  // engine's clock and may shorten the sleep.
  std::chrono::milliseconds tick = std::chrono::seconds(kTickSeconds);
};

// Sleeps a tick on the engine's clock, then runs `tick()`, for ever.
[[nodiscard]] asio::awaitable<void> background_sync_loop(Engine& engine, LoopOptions options = {});

// Starts the loop on the engine's runtime, detached, for the life of the process.
void spawn_background_sync(Engine& engine, LoopOptions options = {});

}  // namespace larkspine::mail::desktop::background_sync
