#include "larkspine/mail/desktop/engine.hpp"

#include <cassert>

namespace larkspine::mail::desktop {

Engine::Engine(EnginePorts ports, unsigned threads) : ports_(std::move(ports)), runtime_(threads) {
  assert(ports_.main_thread && ports_.clock && "the engine needs a main thread and a clock");
}

Engine::~Engine() { runtime_.shutdown(); }

void Engine::manage(std::shared_ptr<state::AppState> state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

std::shared_ptr<state::AppState> Engine::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

ServerTrust Engine::server_trust() const {
  std::lock_guard lock(mutex_);
  return server_trust_;
}

void Engine::set_server_trust_for_testing(ServerTrust trust) {
  std::lock_guard lock(mutex_);
  server_trust_ = std::move(trust);
}

void Engine::set_notifier(std::shared_ptr<Notifier> notifier) {
  std::lock_guard lock(mutex_);
  notifier_ = std::move(notifier);
}

std::shared_ptr<Notifier> Engine::notifier() const {
  std::lock_guard lock(mutex_);
  return notifier_;
}

void Engine::notify(std::string title, std::string body) {
  std::shared_ptr<Notifier> notifier;
  {
    std::lock_guard lock(mutex_);
    notifier = notifier_;
  }
  if (notifier) notifier->notify(std::move(title), std::move(body));
}

}  // namespace larkspine::mail::desktop
