#pragma once

#include <larkspine/mail/policy/connection.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace larkspine::mail::policy::detail {

inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs op until it finishes or the deadline passes; on expiry op is cancelled
// and none is returned. op must report failures as values, never throw: a
// throwing op would leave the race waiting for the timer.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto result = co_await (std::move(op) || timer.async_wait(kTuple));
  if (result.index() == 0) {
    co_return std::move(std::get<0>(result));
  }
  co_return std::nullopt;
}

}  // namespace larkspine::mail::policy::detail
