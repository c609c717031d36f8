#pragma once

// The engine behind the window: the shared state once start-up built it, the
// runtime, the main-thread order of the commands and the platform's ports.

#include <larkspine/mail/desktop/runtime/local_files.hpp>
#include <larkspine/mail/desktop/runtime/runtime.hpp>
#include <larkspine/mail/policy/connection.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

// A start-up that failed: its text form, for standard error, and the
// sentence a person is shown.
struct StartupFailure {
  std::string text;
  std::string message;
};

struct EnginePorts {
  std::shared_ptr<MainThread> main_thread;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
};

// The trust anchors of the mail connections. The application only ever has
// the compiled-in roots; a test's own anchors can only be built by the
// test-only library (TrustForTesting).
struct ServerTrust {
  policy::TlsTrust imap = policy::TlsTrust::compiled_roots();
  policy::TlsTrust smtp = policy::TlsTrust::compiled_roots();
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

  [[nodiscard]] ServerTrust server_trust() const;
  // Tests point the IMAP and SMTP clients at their own servers' CAs.
  void set_server_trust_for_testing(ServerTrust trust);

  // The paths picked in the native panels during this run.
  [[nodiscard]] LocalFileGrants& local_files() noexcept { return local_files_; }
  [[nodiscard]] const LocalFileGrants& local_files() const noexcept { return local_files_; }

  // The notification plugin attaches its notifier once the window exists.
  void set_notifier(std::shared_ptr<Notifier> notifier);
  void notify(std::string title, std::string body);
  // The attached notifier, or none before the plugin attached one.
  [[nodiscard]] std::shared_ptr<Notifier> notifier() const;

 private:
  EnginePorts ports_;
  mutable std::mutex mutex_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<Notifier> notifier_;
  ServerTrust server_trust_;
  LocalFileGrants local_files_;
  MainSequence main_sequence_;
  // Last: its workers stop before the members above go.
  Runtime runtime_;
};

}  // namespace larkspine::mail::desktop
