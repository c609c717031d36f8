#pragma once

// What every command's use case reaches: the shared state, the server trust,
// the clock, the notifier and the steps that wait for the answer. A use case
// is `Result<Out> f(CommandContext&, In)` or its awaitable form.

#include <larkspine/mail/desktop/runtime/engine.hpp>
#include <larkspine/mail/desktop/runtime/runtime.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

namespace commands {

struct CommandContext {
  state::AppState& state;
  Engine& engine;
  // Where a task command leaves work for after its answer; none for a main-thread command.
  AfterAnswer* after_answer = nullptr;

  [[nodiscard]] ServerTrust trust() const { return engine.server_trust(); }
  [[nodiscard]] Clock& clock() const { return engine.clock(); }
  // The notifier the window attached, or none.
  [[nodiscard]] std::shared_ptr<Notifier> notifier() const { return engine.notifier(); }
  // Runs `step` once the answer is out, or now when the command has no such steps.
  void after_the_answer(std::move_only_function<void()> step) const {
    if (after_answer != nullptr) return after_answer->add(std::move(step));
    step();
  }
};

}  // namespace commands
}  // namespace larkspine::mail::desktop
