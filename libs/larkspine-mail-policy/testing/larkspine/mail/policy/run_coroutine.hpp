#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <utility>

namespace larkspine::mail::policy::testing {

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs one coroutine to its end on a fresh single-threaded context.
template <class T>
T run_coroutine(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, store_result(std::move(task), &result), asio::detached);
  io.run();
  return std::move(*result);
}

}  // namespace larkspine::mail::policy::testing
