// Test support for the background task: a clock whose sleeps end only when
// the test ticks it, a notification service on the session bus
// (python3-dbusmock's notification_daemon template) and a way to run a
// coroutine on an engine and wait for it.
#pragma once

#include <larkspine/mail/desktop/runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace larkspine::mail::desktop::testing {

// Each sleep lasts until tick(); tick() returns once the loop sleeps again,
// that is once the tick and any pass in it are over.
class ManualClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t unix_seconds() const override { return SystemClock().unix_seconds(); }
  [[nodiscard]] asio::awaitable<void> sleep(std::chrono::milliseconds) override {
    {
      std::lock_guard lock(mutex_);
      ++sleeps_;
      sleeping_ = true;
    }
    changed_.notify_all();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (released_) {
          released_ = false;
          sleeping_ = false;
          co_return;
        }
      }
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // False when the loop did not come back to its sleep within the timeout.
  [[nodiscard]] bool tick(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return sleeping_; })) return false;
    const auto before = sleeps_;
    released_ = true;
    return changed_.wait_for(lock, timeout, [&] { return sleeps_ > before; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t sleeps_ = 0;
  bool sleeping_ = false;
  bool released_ = false;
};

// Runs the coroutine on the engine's runtime and waits for its end.
template <class Make>
void run_to_end(Runtime& runtime, Make make) {
  std::promise<void> done;
  asio::co_spawn(runtime.executor(), make(), [&](std::exception_ptr error) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value();
    }
  });
  done.get_future().get();
}

// org.freedesktop.Notifications on the test's session bus, logging every call.
class NotificationService {
 public:
  NotificationService();
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0; }
  // The Notify calls logged so far, as "title|body", in order.
  [[nodiscard]] std::vector<std::string> notifications() const;
  // Pumps the GLib main context (where posting and its replies run) until
  // `count` notifications were logged or the timeout passed.
  [[nodiscard]] std::vector<std::string> wait_for(std::size_t count,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path log_;
  int pid_ = -1;
};

}  // namespace larkspine::mail::desktop::testing
