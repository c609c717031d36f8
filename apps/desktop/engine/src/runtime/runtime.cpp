/*
 * Runs posted tasks on a pool of threads that share one event loop, and separately keeps a queue
 * of steps that run one at a time. Exceptions from posted tasks are caught and logged; shutdown
 * stops the loop, joins the workers and then stops the conversations. The step queue has no thread
 * of its own: whoever submits to it while it is inactive, or releases a step late, runs the
 * waiting steps on the calling thread.
 */
#include "larkspine/mail/desktop/runtime/runtime.hpp"

#include <larkspine/mail/core/log.hpp>
#include "runtime/conversations.hpp"
#include <larkspine/mail/desktop/log_targets.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace larkspine::mail::desktop {

namespace {}

// A clock set before 1970 gives 0, not a negative time.
std::int64_t SystemClock::unix_seconds() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

asio::awaitable<void> SystemClock::sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> workers;
  std::once_flag stopped;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  // Zero picks the count from the hardware: 16 reported threads give 8 workers, and an unknown
  // count, reported as 0, gives 2. An explicit count is used unclamped.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < threads; ++i) {
    impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() { return impl_->io; }

Runtime::executor_type Runtime::executor() noexcept { return impl_->io.get_executor(); }

asio::strand<Runtime::executor_type> Runtime::make_strand() { return asio::make_strand(impl_->io); }

void Runtime::log_escaped(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::error(kRuntimeLogTarget, "runtime.task_failed", {{"error", e.what()}});
  } catch (...) {
    log::error(kRuntimeLogTarget, "runtime.task_failed", {{"error", "unknown exception"}});
  }
}

void AfterAnswer::run() noexcept {
  // The list is emptied before the first step runs, so a second run does not repeat these steps.
  std::vector<std::move_only_function<void()>> steps = std::move(steps_);
  steps_.clear();
  for (auto& step : steps) {
    try {
      step();
    } catch (const std::exception& e) {
      log::error(kRuntimeLogTarget, "runtime.task_failed", {{"error", e.what()}});
    } catch (...) {
      log::error(kRuntimeLogTarget, "runtime.task_failed", {{"error", "unknown exception"}});
    }
  }
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(impl_->io, [this, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      log_escaped(std::current_exception());
    }
  });
}

// Must not be called from a worker, which cannot join itself. Handlers still queued when the loop
// stops are not run.
void Runtime::shutdown() {
  std::call_once(impl_->stopped, [this] {
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& worker : impl_->workers) {
      if (worker.joinable()) worker.join();
    }
    // After the workers: a store step still running on one may hand its
    // result to a conversation.
    stop_conversations(impl_->io);
  });
}

void MainSequence::submit(Step step) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(step));
    if (active_) return;
    active_ = true;
  }
  drain();
}

bool MainSequence::idle() const {
  std::lock_guard lock(mutex_);
  return !active_;
}

void MainSequence::drain() {
  for (;;) {
    Step step;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        active_ = false;
        return;
      }
      step = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // A release inside the step lets this loop go on; a later one resumes it.
    struct Progress {
      std::mutex mutex;
      bool in_step = true;
      bool released = false;
    };
    auto progress = std::make_shared<Progress>();
    // The step must call this once when its work is finished, possibly from another thread. Until
    // then active_ stays true and new submissions only queue.
    step([this, progress] {
      {
        std::lock_guard lock(progress->mutex);
        progress->released = true;
        if (progress->in_step) return;
      }
      drain();
    });
    std::lock_guard lock(progress->mutex);
    progress->in_step = false;
    // With A running and B waiting: if A released before it returned, the loop goes on to B; if
    // not, this returns and A's later release calls drain, which runs B.
    if (!progress->released) return;
  }
}

}  // namespace larkspine::mail::desktop
