#pragma once

// The engine's asynchronous runtime and the ports the platform implements:
// the main thread, desktop notifications and the clock.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

// Runs work on the main thread: the GLib main loop in the application.
class MainThread {
 public:
  virtual ~MainThread() = default;
  // May be called from any thread.
  virtual void post(std::function<void()> work) = 0;
};

// Runs the work at once on the calling thread (tests and tools without a main loop).
class InlineMainThread final : public MainThread {
 public:
  void post(std::function<void()> work) override { work(); }
};

// Posts desktop notifications; posting failures are logged, never reported.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(std::string title, std::string body) = 0;
};

// Time for timers and the background tick, so that tests can drive them.
class Clock {
 public:
  virtual ~Clock() = default;
  // Unix seconds; a clock before 1970 gives 0.
  [[nodiscard]] virtual std::int64_t unix_seconds() const = 0;
  // Completes once `delay` has passed, on the executor of the awaiting coroutine.
  [[nodiscard]] virtual asio::awaitable<void> sleep(std::chrono::milliseconds delay) = 0;
};

// The system's wall clock and steady timers.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t unix_seconds() const override;
  [[nodiscard]] asio::awaitable<void> sleep(std::chrono::milliseconds delay) override;
};

// The multi-threaded runtime on which task commands, long main-thread work and
// the background task run.
class Runtime {
 public:
  using executor_type = asio::io_context::executor_type;

  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] executor_type executor() noexcept;
  // Work on the same strand runs one piece at a time, in order.
  [[nodiscard]] asio::strand<executor_type> make_strand();

  // Runs `task` on a worker; an escaping exception is logged.
  void spawn(std::function<void()> task);
  // Runs the coroutine made by `body` on the runtime and hands its result to
  // `done` on the worker that finished it; an escaping exception is logged and
  // `done` is not called.
  template <class T>
  void co_spawn(std::function<asio::awaitable<T>()> body, std::function<void(T)> done);

  // Lets queued work finish, then joins the workers.
  void shutdown();

 private:
  void log_escaped(const std::exception_ptr& error);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  asio::io_context& io();
};

// The steps a command task leaves until its answer has gone out (a cache
// write the answer need not wait for). They run in order on the worker that
// answered, before the task ends; a task dropped by a stopping runtime drops
// them unrun.
class AfterAnswer {
 public:
  void add(std::move_only_function<void()> step) { steps_.push_back(std::move(step)); }
  // Runs and forgets the steps; one that throws is logged and the rest still run.
  void run() noexcept;

 private:
  std::vector<std::move_only_function<void()>> steps_;
};

// Runs steps on the main thread one at a time, in the order they were
// submitted. A step may hold the sequence past its own return (while its long
// work runs on a worker); the steps after it wait until it calls `release`.
class MainSequence {
 public:
  // Called exactly once by the step, on the main thread, after its answer.
  using Release = std::function<void()>;
  using Step = std::function<void(Release release)>;

  // Called on the main thread.
  void submit(Step step);
  // True when no step runs, waits or holds the sequence.
  [[nodiscard]] bool idle() const;

 private:
  void drain();
  mutable std::mutex mutex_;
  std::deque<Step> waiting_;
  bool active_ = false;
};

}  // namespace larkspine::mail::desktop

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace larkspine::mail::desktop {

template <class T>
void Runtime::co_spawn(std::function<asio::awaitable<T>()> body, std::function<void(T)> done) {
  asio::co_spawn(
      io(), [body = std::move(body)]() -> asio::awaitable<T> { co_return co_await body(); },
      [this, done = std::move(done)](std::exception_ptr error, T value) {
        if (error) return log_escaped(error);
        done(std::move(value));
      });
}

}  // namespace larkspine::mail::desktop
