/*
 * Runs an endless sleep-then-tick loop that starts a sync pass once enough ticks have added up.
 * Each tick takes a settings snapshot and the lock state, lets the counter decide whether a pass
 * is due and of which kind, and awaits that pass before the next sleep. Passes of one loop
 * therefore never overlap, and the time a pass takes is not counted.
 */
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/state/state.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>

#include "background_sync/background_sync.hpp"

namespace larkspine::mail::desktop::background_sync {

std::optional<PassKind> TickCounter::on_tick(const DesktopSettings& settings, bool unlocked) {
  if (!unlocked) {
    elapsed_secs_ = 0;
    mode_.reset();
    return std::nullopt;
  }
  const PassKind mode = settings.background_sync_enabled ? PassKind::Full : PassKind::Maintenance;
  // A change of kind, or the first tick after an unlock, restarts the count. If a tick counted 60
  // seconds and the interval were 300, the fifth tick would return the mode.
  if (mode_ != mode) elapsed_secs_ = 0;
  mode_ = mode;
  elapsed_secs_ += kTickSeconds;
  if (elapsed_secs_ < settings.sync_interval_secs) return std::nullopt;
  elapsed_secs_ = 0;
  return mode;
}

asio::awaitable<void> BackgroundSync::tick() {
  auto state = engine_.state();
  if (!state) co_return;
  const DesktopSettings settings = state::settings_snapshot(*state);
  const bool unlocked = is_unlocked(*state->applock);
  const auto due = counter_.on_tick(settings, unlocked);
  if (!due) co_return;
  co_await run_pass(*due);
}

asio::awaitable<void> background_sync_loop(Engine& engine, LoopOptions options) {
  BackgroundSync sync(engine);
  for (;;) {
    co_await engine.clock().sleep(options.tick);
    // Nothing that goes wrong in one tick ends the loop.
    std::string escaped;
    try {
      co_await sync.tick();
    } catch (const std::exception& e) {
      escaped = e.what();
    } catch (...) {
      escaped = "unknown exception";
    }
    if (!escaped.empty()) log::error(kBackgroundSyncLogTarget, "background_sync.tick_failed", {{"error", escaped}});
  }
}

void spawn_background_sync(Engine& engine, LoopOptions options) {
  asio::co_spawn(engine.runtime().executor(), background_sync_loop(engine, options), asio::detached);
}

}  // namespace larkspine::mail::desktop::background_sync
