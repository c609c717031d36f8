/*
 * Runs a step for each index, shared between the calling thread and helpers that draw from one
 * counter. After a step throws, no new ones are started; the first exception is rethrown to the
 * caller once the helpers are joined.
 */
#include "larkspine/mail/core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace larkspine::mail {

void for_each_in_parallel(std::size_t count, const std::function<void(std::size_t)>& step, std::size_t workers) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  auto take_steps = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count || failed.load(std::memory_order_relaxed)) return;
      try {
        step(i);
      } catch (...) {
        // An exception leaving a helper thread would end the program, so it is stored here
        // instead.
        const std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  // Below kParallelMinSteps the caller does all the work itself. Zero workers count as one, and
  // the caller is one of them.
  const std::size_t wanted = count < kParallelMinSteps ? 1 : std::min(std::max<std::size_t>(workers, 1), count);
  const std::size_t helpers = wanted - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t h = 0; h < helpers; ++h) {
    try {
      threads.emplace_back(take_steps);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the others and the caller take the rest
    }
  }
  take_steps();
  for (std::thread& thread : threads) thread.join();
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace larkspine::mail
