#pragma once

// A thread of its own for each protocol conversation (an IMAP session, an
// SMTP submission). Its socket reads and timers complete on the thread that
// waits for them, where a conversation on the shared runtime wakes another
// worker for each completion; and a conversation's blocking steps (parsing
// what it fetched) hold up only itself. The threads belong to the execution
// context they were started from: Runtime::shutdown stops and joins them
// after its workers, and they are freed with the context.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>

namespace larkspine::mail::desktop {

namespace detail {

class Conversation;

// A running event loop on a thread of its own, kept alive until released;
// none once the context's conversations were stopped, or when no thread
// could be started.
[[nodiscard]] std::shared_ptr<Conversation> start_conversation(const asio::any_io_executor& from);
[[nodiscard]] asio::io_context::executor_type conversation_executor(Conversation& conversation);
// Lets the loop end once the work on it is done; the thread is joined later.
void release_conversation(Conversation& conversation) noexcept;
// True on a conversation's thread.
[[nodiscard]] bool on_conversation_thread() noexcept;

struct ConversationRelease {
  std::shared_ptr<Conversation> conversation;
  ~ConversationRelease() {
    if (conversation) release_conversation(*conversation);
  }
};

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
  detail::ConversationRelease release{detail::start_conversation(executor)};
  if (!release.conversation) {
    co_return co_await asio::co_spawn(asio::make_strand(executor), std::move(work), asio::use_awaitable);
  }
  co_return co_await asio::co_spawn(detail::conversation_executor(*release.conversation), std::move(work),
                                    asio::use_awaitable);
}

// Stops every conversation started from `context` and joins their threads;
// later ones run on strands. The loops themselves are freed with the context.
void stop_conversations(asio::execution_context& context);

}  // namespace larkspine::mail::desktop
