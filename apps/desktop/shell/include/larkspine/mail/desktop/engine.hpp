#pragma once

// The engine behind the window: the shared state once start-up built it, the
// runtime, the main-thread order of the commands and the platform's ports.

#include <larkspine/mail/desktop/runtime.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

struct EnginePorts {
  std::shared_ptr<MainThread> main_thread;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
};

class Engine {
 public:
  explicit Engine(EnginePorts ports, unsigned threads = 0);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The one AppState, once the start-up hook handed it over.
  void manage(std::shared_ptr<state::AppState> state);
  [[nodiscard]] std::shared_ptr<state::AppState> state() const;

  [[nodiscard]] Runtime& runtime() noexcept { return runtime_; }
  [[nodiscard]] MainThread& main_thread() noexcept { return *ports_.main_thread; }
  [[nodiscard]] MainSequence& main_sequence() noexcept { return main_sequence_; }
  [[nodiscard]] Clock& clock() noexcept { return *ports_.clock; }

  // The notification plugin attaches its notifier once the window exists.
  void set_notifier(std::shared_ptr<Notifier> notifier);
  void notify(std::string title, std::string body);

 private:
  EnginePorts ports_;
  mutable std::mutex mutex_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<Notifier> notifier_;
  MainSequence main_sequence_;
  // Last: its workers stop before the members above go.
  Runtime runtime_;
};

}  // namespace larkspine::mail::desktop
