#include "runtime/conversations.hpp"

#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace larkspine::mail::desktop {

namespace detail {

class Conversation {
 public:
  // One thread runs the loop: no locking inside it.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(io)};
  std::thread thread;
  std::atomic<bool> ended{false};
};

// The turns of one execution context, by key.
struct TurnBook : std::enable_shared_from_this<TurnBook> {
  using Waiter = std::move_only_function<void(ConversationTurn)>;
  struct Line {
    std::size_t held = 0;
    std::deque<Waiter> waiting;
  };
  std::mutex mutex;
  // Set when the context shuts down: nothing waits any more.
  bool closed = false;
  std::map<std::string, Line> lines;
};

// A turn being held; freeing it passes the turn on or gives it back.
class HeldTurn {
 public:
  HeldTurn(std::shared_ptr<TurnBook> book, std::string key) : book_(std::move(book)), key_(std::move(key)) {}
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;

  ~HeldTurn() {
    TurnBook::Waiter next;
    {
      std::lock_guard lock(book_->mutex);
      const auto line = book_->lines.find(key_);
      if (line == book_->lines.end()) return;
      if (!line->second.waiting.empty()) {
        next = std::move(line->second.waiting.front());
        line->second.waiting.pop_front();
      } else if (--line->second.held == 0) {
        book_->lines.erase(line);
      }
    }
    // The count stays: the turn goes straight to the waiter.
    if (next) next(ConversationTurn(std::make_shared<HeldTurn>(book_, key_)));
  }

 private:
  std::shared_ptr<TurnBook> book_;
  std::string key_;
};

}  // namespace detail

namespace {

using detail::Conversation;
using detail::TurnBook;

// The context whose conversation this thread runs; none off them.
thread_local asio::execution_context* conversation_owner = nullptr;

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
    // A loop that ended is run again, never freed here: the thread that
    // posted its last handler may still be signalling the loop's condition
    // variable (it signals after it unlocks), which must outlive that. So the
    // loops are as many as ever ran at once.
    std::shared_ptr<Conversation> conversation;
    for (const std::shared_ptr<Conversation>& done : running_) {
      if (!done->ended.load(std::memory_order_acquire)) continue;
      if (done->thread.joinable()) done->thread.join();
      if (!conversation) conversation = done;
    }
    const bool again = conversation != nullptr;
    if (again) {
      conversation->io.restart();
      conversation->guard.emplace(asio::make_work_guard(conversation->io));
      conversation->ended.store(false, std::memory_order_relaxed);
    } else {
      conversation = std::make_shared<Conversation>();
    }
    try {
      // The thread owns its conversation too, so that a thread left running
      // by a stop on it (see stop) never runs a freed loop.
      conversation->thread = std::thread([conversation, owner = &context()] {
        conversation_owner = owner;
        conversation->io.run();
        conversation->ended.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the caller runs the conversation on a strand.
      if (again) {
        conversation->guard.reset();
        conversation->ended.store(true, std::memory_order_release);
      }
      return nullptr;
    }
    if (!again) running_.push_back(conversation);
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
      // A thread cannot join itself: it ends on its own, its loop stopped.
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

// The turns of one execution context. At shutdown the waiters are dropped
// (their coroutines are destroyed with the context) and turns held then are
// given back to nobody.
class Turns final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Turns(asio::execution_context& owner) : asio::execution_context::service(owner) {}

  [[nodiscard]] const std::shared_ptr<TurnBook>& book() const noexcept { return book_; }

 private:
  void shutdown() override {
    std::vector<TurnBook::Waiter> dropped;
    {
      std::lock_guard lock(book_->mutex);
      book_->closed = true;
      for (auto& [key, line] : book_->lines) {
        for (auto& waiter : line.waiting) dropped.push_back(std::move(waiter));
      }
      book_->lines.clear();
    }
    // Destroyed outside the lock: a waiter's coroutine may hold other turns.
    dropped.clear();
  }

  std::shared_ptr<TurnBook> book_ = std::make_shared<TurnBook>();
};

asio::execution_context::id Turns::id;

// Turns count per context the conversations were started from, also when
// asked for on a conversation's own thread.
asio::execution_context& turn_context(const asio::any_io_executor& executor) {
  if (conversation_owner != nullptr) return *conversation_owner;
  return asio::query(executor, asio::execution::context);
}

}  // namespace

namespace detail {

std::shared_ptr<Conversation> start_conversation(const asio::any_io_executor& from) {
  return asio::use_service<Conversations>(asio::query(from, asio::execution::context)).start();
}

asio::io_context::executor_type conversation_executor(Conversation& conversation) {
  return conversation.io.get_executor();
}

void release_conversation(Conversation& conversation) noexcept { conversation.guard.reset(); }

bool on_conversation_thread() noexcept { return conversation_owner != nullptr; }

}  // namespace detail

void stop_conversations(asio::execution_context& context) { asio::use_service<Conversations>(context).stop(); }

asio::awaitable<ConversationTurn> take_turn(std::string key, std::size_t at_most) {
  const auto executor = co_await asio::this_coro::executor;
  const std::shared_ptr<TurnBook> book = asio::use_service<Turns>(turn_context(executor)).book();
  const std::size_t limit = std::max<std::size_t>(at_most, 1);
  // The initiation refers to this frame, which waits until it completes: g++
  // 12 destroys a coroutine argument that owns memory twice, so it owns none.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ConversationTurn)>(
      [book = book.get(), key = &key, limit](auto handler) {
        // The waiter resumes on its own executor, which keeps work while it waits.
        auto own = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        TurnBook::Waiter resume = [handler = std::move(handler), own = std::move(own)](ConversationTurn turn) mutable {
          asio::post(own, [handler = std::move(handler), turn = std::move(turn)]() mutable {
            std::move(handler)(std::move(turn));
          });
        };
        std::unique_lock lock(book->mutex);
        if (book->closed) {
          lock.unlock();
          return resume(ConversationTurn());
        }
        TurnBook::Line& line = book->lines[*key];
        if (line.held < limit && line.waiting.empty()) {
          ++line.held;
          lock.unlock();
          return resume(ConversationTurn(std::make_shared<detail::HeldTurn>(book->shared_from_this(), *key)));
        }
        line.waiting.push_back(std::move(resume));
      },
      asio::use_awaitable);
}

}  // namespace larkspine::mail::desktop
