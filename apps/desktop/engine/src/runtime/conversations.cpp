#include "larkspine/mail/desktop/conversations.hpp"

#include <asio/execution/context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/query.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace larkspine::mail::desktop {

namespace detail {

class Conversation {
 public:
  // One thread runs the loop: no locking inside it.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread;
  std::atomic<bool> ended{false};
};

}  // namespace detail

namespace {

using detail::Conversation;

thread_local bool conversation_thread = false;

// The conversations of one execution context. Stopping joins their threads
// but keeps their loops: handlers queued on the context may still name them,
// so the loops are freed with this service, when the context is destroyed.
class Conversations final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Conversations(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  ~Conversations() override { stop(); }
  Conversations(const Conversations&) = delete;
  Conversations& operator=(const Conversations&) = delete;

  std::shared_ptr<Conversation> start() {
    std::lock_guard lock(mutex_);
    if (stopped_) return nullptr;
    // The loops that ended have left their threads: join and free them.
    std::erase_if(running_, [](const std::shared_ptr<Conversation>& done) {
      if (!done->ended.load(std::memory_order_acquire)) return false;
      done->thread.join();
      return true;
    });
    auto conversation = std::make_shared<Conversation>();
    try {
      conversation->thread = std::thread([raw = conversation.get()] {
        conversation_thread = true;
        raw->io.run();
        raw->ended.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the caller runs the conversation on a strand.
      return nullptr;
    }
    running_.push_back(conversation);
    return conversation;
  }

  void stop() {
    std::vector<std::shared_ptr<Conversation>> all;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      all = running_;
    }
    for (const auto& conversation : all) conversation->io.stop();
    for (const auto& conversation : all) {
      if (!conversation->thread.joinable()) continue;
      if (conversation->thread.get_id() == std::this_thread::get_id()) {
        conversation->thread.detach();
      } else {
        conversation->thread.join();
      }
    }
  }

 private:
  void shutdown() override { stop(); }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Conversation>> running_;
  bool stopped_ = false;
};

asio::execution_context::id Conversations::id;

}  // namespace

namespace detail {

std::shared_ptr<Conversation> start_conversation(const asio::any_io_executor& from) {
  return asio::use_service<Conversations>(asio::query(from, asio::execution::context)).start();
}

asio::io_context::executor_type conversation_executor(Conversation& conversation) {
  return conversation.io.get_executor();
}

void release_conversation(Conversation& conversation) noexcept { conversation.guard.reset(); }

bool on_conversation_thread() noexcept { return conversation_thread; }

}  // namespace detail

void stop_conversations(asio::execution_context& context) { asio::use_service<Conversations>(context).stop(); }

}  // namespace larkspine::mail::desktop
