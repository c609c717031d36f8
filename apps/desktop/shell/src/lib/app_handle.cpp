/*
 * Holds what the running application shares between threads: a pool of workers for background
 * tasks, and a handle with the current state and notifier behind a mutex. Work goes to the pool
 * through spawn and to the main loop through run_on_main.
 */
#include "larkspine/mail/desktop/app_handle.hpp"

#include <larkspine/mail/core/log.hpp>

#include <glib.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace larkspine::mail::desktop {

struct Runtime::Impl {
  asio::io_context io;
  // Keeps run() from returning while the queue is empty; without it idle workers would exit.
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> workers;
  std::once_flag stopped;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  // Zero means choose by hardware: 16 cores give 8 threads, and an unknown count, reported as 0,
  // gives 2.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < threads; ++i) {
    impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  asio::post(impl_->io, [task = std::move(task)] {
    // An exception leaving io->run() would end the process.
    try {
      task();
    } catch (const std::exception& e) {
      log::error("larkspine_mail_desktop::lib", "runtime.task_failed", {{"error", e.what()}});
    }
  });
}

void Runtime::shutdown() {
  std::call_once(impl_->stopped, [this] {
    impl_->guard.reset();
    // Queued tasks are dropped, running ones finish before the join. A worker must not call this,
    // as it cannot join itself.
    impl_->io.stop();
    for (auto& worker : impl_->workers) {
      if (worker.joinable()) worker.join();
    }
  });
}

AppHandle::AppHandle(AppContext context) : context_(std::move(context)) {}

// Joins the workers while the other members still exist.
AppHandle::~AppHandle() { runtime_.shutdown(); }

void AppHandle::manage(std::shared_ptr<state::AppState> state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

std::shared_ptr<state::AppState> AppHandle::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void AppHandle::run_on_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  // Runs the work at once if this thread owns the default main context.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void AppHandle::set_notifier(std::shared_ptr<Notifier> notifier) {
  std::lock_guard lock(mutex_);
  notifier_ = std::move(notifier);
}

void AppHandle::notify(std::string title, std::string body) {
  std::shared_ptr<Notifier> notifier;
  {
    std::lock_guard lock(mutex_);
    notifier = notifier_;
  }
  // Called after the lock is released.
  if (notifier) notifier->notify(std::move(title), std::move(body));
}

}  // namespace larkspine::mail::desktop
