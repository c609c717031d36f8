#pragma once

// A thread of its own for each protocol conversation (an IMAP session, an
// SMTP submission). Its socket reads and timers complete on the thread that
// waits for them, where a conversation on the shared runtime wakes another
// worker for each completion; and a conversation's blocking steps (parsing
// what it fetched) hold up only itself. The threads belong to the execution
// context they were started from: Runtime::shutdown stops and joins them
// after its workers, and they are freed with the context.
//
// Also here: the turns that keep the conversations with one server login to
// a few at once, and the hand-over of a blocking step to another executor
// while the conversation goes on.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace larkspine::mail::desktop {

namespace detail {

class Conversation;

// A running event loop on a thread of its own, owned by the context's
// conversations and by its thread while it runs; none once the context's
// conversations were stopped, or when no thread could be started.
[[nodiscard]] std::shared_ptr<Conversation> start_conversation(const asio::any_io_executor& from);
[[nodiscard]] asio::io_context::executor_type conversation_executor(Conversation& conversation);
// Lets the loop end once the work on it is done; the thread is joined later.
void release_conversation(Conversation& conversation) noexcept;
// True on a conversation's thread.
[[nodiscard]] bool on_conversation_thread() noexcept;

// Held by the coroutine that waits for a conversation. Weak: the
// conversation's loop owns that coroutine while the work runs, so a strong
// reference would keep both alive for ever once a stopped loop still holds it.
struct ConversationRelease {
  std::weak_ptr<Conversation> conversation;
  ~ConversationRelease() {
    if (auto held = conversation.lock()) release_conversation(*held);
  }
};

class HeldTurn;

}  // namespace detail

// Runs `work` on a conversation thread of its own (on the current one when
// called from a conversation) and completes with its result on the awaiting
// coroutine's executor. After the context's conversations were stopped (or
// without a thread to be had) it runs on a strand of the awaiting executor.
template <class T>
asio::awaitable<T> on_own_thread(std::function<asio::awaitable<T>()> work) {
  // A conversation started from another one shares its thread.
  if (detail::on_conversation_thread()) co_return co_await work();
  auto executor = co_await asio::this_coro::executor;
  auto conversation = detail::start_conversation(executor);
  if (!conversation) {
    co_return co_await asio::co_spawn(asio::make_strand(executor), std::move(work), asio::use_awaitable);
  }
  detail::ConversationRelease release{conversation};
  const auto on_thread = detail::conversation_executor(*conversation);
  conversation.reset();
  co_return co_await asio::co_spawn(on_thread, std::move(work), asio::use_awaitable);
}

// Stops every conversation started from `context` and joins their threads;
// later ones run on strands. The loops themselves are freed with the context.
void stop_conversations(asio::execution_context& context);

// One of the few conversations a server login may have at once, held until
// the turn is dropped; then it passes to the longest waiter.
class ConversationTurn {
 public:
  ConversationTurn() = default;
  explicit ConversationTurn(std::shared_ptr<detail::HeldTurn> held) noexcept : held_(std::move(held)) {}
  ConversationTurn(ConversationTurn&&) noexcept = default;
  ConversationTurn& operator=(ConversationTurn&&) noexcept = default;
  ConversationTurn(const ConversationTurn&) = delete;
  ConversationTurn& operator=(const ConversationTurn&) = delete;
  ~ConversationTurn() = default;

  [[nodiscard]] bool held() const noexcept { return held_ != nullptr; }

 private:
  std::shared_ptr<detail::HeldTurn> held_;
};

// Waits until fewer than `at_most` turns named `key` are held among the
// conversations of the awaiting executor's context, then takes one. Waiters
// are served in the order they asked; the wait has no deadline of its own,
// each holder being bounded by its own timeouts. When the context shuts down
// the waiters are dropped with it.
[[nodiscard]] asio::awaitable<ConversationTurn> take_turn(std::string key, std::size_t at_most);

// Runs `here` on the awaiting coroutine's executor while `there` (a blocking
// step) runs on `elsewhere`, and resumes the awaiting coroutine on its own
// executor once both have ended, with both results. Each side's exception is
// rethrown after both ended (that of `here` first).
namespace detail {
template <class B>
asio::awaitable<B> run_step(std::function<B()> step) {
  co_return step();
}
}  // namespace detail

template <class A, class B>
asio::awaitable<std::pair<A, B>> alongside(asio::awaitable<A> here, asio::any_io_executor elsewhere,
                                           std::function<B()> there) {
  auto own = co_await asio::this_coro::executor;
  auto [order, here_error, here_value, there_error, there_value] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(own, std::move(here), asio::experimental::deferred),
          asio::co_spawn(elsewhere, detail::run_step(std::move(there)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (here_error) std::rethrow_exception(here_error);
  if (there_error) std::rethrow_exception(there_error);
  co_return std::pair<A, B>(std::move(here_value), std::move(there_value));
}

}  // namespace larkspine::mail::desktop
