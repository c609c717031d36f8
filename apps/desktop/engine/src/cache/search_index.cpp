#include "cache/search_index.hpp"

#include <larkspine/mail/desktop/log_targets.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/store/search.hpp"

namespace larkspine::mail::desktop {

namespace {

// The databases whose index is being merged. A merge holds its database's
// reference, so an address here is never that of another database.
std::mutex g_merging_mutex;
std::set<const store::Database*> g_merging;

bool start_merging(const store::Database* database) {
  std::lock_guard lock(g_merging_mutex);
  return g_merging.insert(database).second;
}

// Ends the merge's entry however the merge ends, also when the runtime
// stops and drops the merge before or between its steps (it is one of the
// coroutine's parameters, so it goes with the coroutine).
struct MergingEntry {
  const store::Database* database;
  ~MergingEntry() {
    std::lock_guard lock(g_merging_mutex);
    g_merging.erase(database);
  }
};

asio::awaitable<void> merge_in_steps(store::DatabaseRef database, std::unique_ptr<MergingEntry> /*entry*/) {
  const auto executor = co_await asio::this_coro::executor;
  // Spawned from a coroutine on the same executor, this would take its first
  // step before the spawner goes on: the sync answers first.
  co_await asio::post(executor, asio::use_awaitable);
  asio::steady_timer pause(executor);
  std::uint32_t steps = 0;
  for (;;) {
    auto more = store::merge_search_index_step(*database);
    ++steps;
    // On a failure the store has logged it; the index stays as it was, and usable.
    if (!more) co_return;
    if (!*more) break;
    pause.expires_after(store::kSearchMergePause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  log::info(kCacheLogTarget, "message_cache.search_index_merged", {{"steps", std::to_string(steps)}});
}

}  // namespace

bool search_index_merge_due(std::uint32_t stored, bool first_sync) {
  return stored >= kMergeIndexAfterStoredMessages || (first_sync && stored > 0);
}

asio::awaitable<void> merge_search_index_after_sync(const store::MessagesStore& messages, std::uint32_t stored,
                                                    bool first_sync) {
  if (!search_index_merge_due(stored, first_sync)) co_return;
  if (!start_merging(messages.db.get())) co_return;
  auto entry = std::make_unique<MergingEntry>(messages.db.get());
  asio::co_spawn(co_await asio::this_coro::executor, merge_in_steps(messages.db, std::move(entry)), asio::detached);
}

}  // namespace larkspine::mail::desktop
