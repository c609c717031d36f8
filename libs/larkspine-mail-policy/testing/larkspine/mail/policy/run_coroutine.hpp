#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <utility>

namespace larkspine::mail::policy::testing {

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>* out) {
  auto result = co_await std::move(task);
  out->emplace(std::move(result));
}

// One context for the whole test program: sockets kept in a session between
// calls must not outlive the context they were made on (the app's runtime
// lives as long as the process, too).
inline asio::io_context& test_io_context() {
  static asio::io_context io;
  return io;
}

// Runs one coroutine to its end on the single-threaded test context.
template <class T>
T run_coroutine(asio::awaitable<T> task) {
  asio::io_context& io = test_io_context();
  io.restart();
  std::optional<T> result;
  asio::co_spawn(io, store_result(std::move(task), &result), asio::detached);
  io.run();
  return std::move(*result);
}

}  // namespace larkspine::mail::policy::testing
