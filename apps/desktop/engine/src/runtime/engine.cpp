#include "larkspine/mail/desktop/runtime/engine.hpp"

#include <malloc.h>

#include <cassert>
#include <mutex>

namespace larkspine::mail::desktop {

namespace {

// Each sync pass allocates its batch (the bodies, the parsed messages, the
// sealed rows) on a few threads and frees it whole at the end: by default the
// allocator hands the freed top of every heap back to the system and grows it
// again, page by page, on the next pass. The top is kept up to 32 MiB, and a
// heap grows 4 MiB at a time. A block of 4 MiB or more (a big message) is
// still mapped on its own and returned as soon as it is freed.
void keep_heap_top_across_passes() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 32 << 20);
    (void)mallopt(M_TOP_PAD, 4 << 20);
  });
}

}  // namespace

Engine::Engine(EnginePorts ports, unsigned threads) : ports_(std::move(ports)), runtime_(threads) {
  assert(ports_.main_thread && ports_.clock && "the engine needs a main thread and a clock");
  keep_heap_top_across_passes();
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
