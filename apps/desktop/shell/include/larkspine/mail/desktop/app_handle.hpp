#pragma once

// What commands and background work reach of the running shell: the managed
// state, the asynchronous runtime, the main loop and the notification plugin.

#include <larkspine/mail/desktop/app_config.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <filesystem>
#include <string>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

// The multi-threaded runtime on which task commands and the background task run.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  // Lets queued work finish, then joins the workers.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Posts desktop notifications; posting failures are logged, never reported.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(std::string title, std::string body) = 0;
};

class AppHandle {
 public:
  explicit AppHandle(AppContext context);
  ~AppHandle();

  [[nodiscard]] const AppContext& context() const { return context_; }

  // The one AppState, once the start-up hook handed it over.
  void manage(std::shared_ptr<state::AppState> state);
  [[nodiscard]] std::shared_ptr<state::AppState> state() const;

  [[nodiscard]] Runtime& runtime() { return runtime_; }

  // Runs `work` on the main loop (GLib default context).
  void run_on_main(std::function<void()> work);

  void set_notifier(std::shared_ptr<Notifier> notifier);
  void notify(std::string title, std::string body);

  // Test harness only: a fixed data directory instead of the user's.
  void set_data_dir_for_testing(std::filesystem::path dir) { data_dir_for_testing_ = std::move(dir); }
  [[nodiscard]] const std::optional<std::filesystem::path>& data_dir_for_testing() const {
    return data_dir_for_testing_;
  }

 private:
  AppContext context_;
  mutable std::mutex mutex_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<Notifier> notifier_;
  std::optional<std::filesystem::path> data_dir_for_testing_;
  Runtime runtime_;
};

}  // namespace larkspine::mail::desktop
