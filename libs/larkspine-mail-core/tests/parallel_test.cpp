// Steps of a batch on a few threads: each taken once, failures carried back.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "larkspine/mail/core/parallel.hpp"

namespace larkspine::mail {
namespace {

TEST(ForEachInParallel, TakesEveryStepOnceAndSmallBatchesOnTheCallersThread) {
  struct Case {
    std::size_t count;
    std::size_t workers;
    bool callers_thread_only;
  };
  // The last case sets no lower bound on threads: one thread may happen to take all 500 steps.
  const Case cases[] = {
      {0, kParallelWorkers, true},
      {kParallelMinSteps - 1, kParallelWorkers, true},
      {500, 1, true},
      {500, kParallelWorkers, false},
  };
  for (const Case& c : cases) {
    // Sized at construction because atomics can be neither copied nor moved; each counter starts
    // at zero.
    std::vector<std::atomic<int>> calls(c.count);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    for_each_in_parallel(
        c.count,
        [&](std::size_t i) {
          calls[i].fetch_add(1);
          // The set is not thread-safe, so inserts from several workers need the lock; the
          // counters are atomic and do not.
          const std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        },
        c.workers);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i].load(), 1) << c.count << " steps, step " << i;
    EXPECT_LE(threads.size(), c.workers);
    // With no steps nothing records a thread, so the set stays empty and can't equal the caller's
    // id.
    if (c.callers_thread_only && c.count > 0) {
      EXPECT_EQ(threads, std::set{std::this_thread::get_id()}) << c.count << " steps";
    }
  }
}

TEST(ForEachInParallel, RethrowsAFailedStepOnceAllEnded) {
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  EXPECT_THROW(for_each_in_parallel(200,
                                    [&](std::size_t i) {
                                      running.fetch_add(1);
                                      // The throwing step counts as running but not as ended,
                                      // which is the one in the final comparison. A step still
                                      // under way on return would widen that gap, and would use
                                      // counters about to go out of scope. How many steps start
                                      // after the failure is left open.
                                      if (i == 3) throw std::runtime_error("step failed");
                                      ended.fetch_add(1);
                                    }),
               std::runtime_error);
  // Every step that started has ended (or thrown) by the time the call returns.
  EXPECT_EQ(running.load(), ended.load() + 1);
}

}  // namespace
}  // namespace larkspine::mail
