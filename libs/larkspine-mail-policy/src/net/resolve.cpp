/*
 * Turns a host name into a connected TCP socket before a fixed point in time. connect_tcp takes an
 * IP literal as it is, or else awaits resolve_on_pool, which hands the blocking resolver to a pool
 * thread and sleeps on a timer until the result or the deadline arrives. The two sides meet in a
 * LookupState held by shared_ptr, so the last one to let go frees it, and its mutex settles
 * whether the result or the abandonment came first. The addresses found are then tried in order
 * until one connects.
 */
#include "net/resolve.hpp"

#include "net/deadline.hpp"

#include <asio/steady_timer.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace larkspine::mail::policy::detail {
namespace {

class ResolverCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

// Lookups block a thread; they get their own few threads, never the runtime's.
asio::thread_pool& blocking_pool() {
  // Deliberately never destroyed: an abandoned lookup may still be running at exit.
  static auto* pool = new asio::thread_pool(4);
  // At most four lookups run at once; a fifth queues while its waiter's deadline keeps running. An
  // abandoned lookup holds its thread until the resolver returns.
  return *pool;
}

// Shared between a waiting lookup and its pool thread. The pool thread never
// touches an I/O object itself: once the waiter has gone (abandoned), the
// runtime may be gone too.
struct LookupState {
  std::mutex mutex;
  bool finished = false;
  bool abandoned = false;
  ResolveOutcome outcome;
  asio::steady_timer* waker = nullptr;  // valid while the waiter waits
};

// Ends the waiter's interest however its frame goes, also when the runtime is
// torn down with the lookup still running: the pool thread then posts nothing.
struct WaiterGone {
  std::shared_ptr<LookupState> state;
  ~WaiterGone() {
    std::lock_guard lock(state->mutex);
    state->waker = nullptr;
    if (!state->finished) {
      state->abandoned = true;
    }
  }
};

}  // namespace

const std::error_category& resolver_category() {
  // Error codes compare their categories by address, so one static instance has to serve all
  // callers.
  static const ResolverCategory category;
  return category;
}

ResolveOutcome system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // Passing the port as the service makes getaddrinfo write it into the addresses it returns: 993
  // goes in as "993", and the copied endpoints need no port set afterwards.
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  ResolveOutcome outcome;
  if (rc != 0) {
    // EAI_SYSTEM only says that the real cause is in errno, so errno is read at once, before
    // another call can change it.
    outcome.error =
        rc == EAI_SYSTEM ? std::error_code(errno, std::system_category()) : std::error_code(rc, resolver_category());
    return outcome;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) {
      continue;
    }
    asio::ip::tcp::endpoint endpoint;
    if (entry->ai_addrlen > endpoint.capacity()) {
      continue;
    }
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    outcome.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return outcome;
}

asio::awaitable<NetResult<std::vector<asio::ip::tcp::endpoint>>> resolve_on_pool(std::string host, std::uint16_t port,
                                                                                 Clock::time_point deadline,
                                                                                 BlockingResolver resolver) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  auto state = std::make_shared<LookupState>();
  state->waker = &timer;
  // Declared after the timer and so destroyed before it: waker is cleared while the timer still
  // exists, and a late wake-up cannot reach a dead one.
  const WaiterGone waiter_gone{state};
  asio::post(blocking_pool(), [state, executor, host = std::move(host), port, resolver = std::move(resolver)] {
    ResolveOutcome outcome = resolver(host, port);
    std::lock_guard lock(state->mutex);
    if (state->abandoned) {
      return;  // nobody waits any more; touch nothing of the runtime
    }
    state->outcome = std::move(outcome);
    state->finished = true;
    // Posted with the lock still held: WaiterGone needs the same lock, so the waiter cannot slip
    // away between the abandoned check and this use of its executor. post does not run the handler
    // inline, so the handler's own lock cannot deadlock here.
    asio::post(executor, [state] {
      std::lock_guard wake_lock(state->mutex);
      if (state->waker != nullptr) {
        state->waker->cancel();
      }
    });
  });

  std::optional<ResolveOutcome> outcome;
  while (!outcome) {
    (void)co_await timer.async_wait(kTuple);
    std::lock_guard lock(state->mutex);
    // Why the wait ended is not asked; the state and the clock decide. Looking at finished first
    // keeps a result that was stored just before the waiter woke at the deadline.
    if (state->finished) {
      outcome = std::move(state->outcome);
    } else if (Clock::now() >= deadline) {
      state->abandoned = true;
    }
    if (outcome || state->abandoned) {
      state->waker = nullptr;
    }
    if (state->abandoned) {
      break;
    }
  }
  if (!outcome) {
    co_return std::unexpected(NetError{NetFailure::Timeout});
  }
  if (outcome->error) {
    co_return std::unexpected(NetError{NetFailure::ResolveFailed, outcome->error});
  }
  if (outcome->endpoints.empty()) {
    co_return std::unexpected(NetError{NetFailure::NoAddress});
  }
  co_return std::move(outcome->endpoints);
}

asio::awaitable<NetResult<asio::ip::tcp::socket>> connect_tcp(std::string host, std::uint16_t port,
                                                              Clock::time_point deadline, BlockingResolver resolver) {
  const std::string bare{strip_brackets(host)};
  std::vector<asio::ip::tcp::endpoint> endpoints;
  asio::error_code parse_error;
  const auto literal = asio::ip::make_address(bare, parse_error);
  if (!parse_error) {
    endpoints.emplace_back(literal, port);
  } else {
    auto resolved = co_await resolve_on_pool(bare, port, deadline, std::move(resolver));
    if (!resolved) {
      co_return std::unexpected(resolved.error());
    }
    endpoints = std::move(*resolved);
  }

  auto executor = co_await asio::this_coro::executor;
  std::error_code last_error;
  // The attempts share what is left of one deadline: with 10 s in all and 4 s spent on the lookup,
  // the addresses have 6 s together. A timeout therefore ends the whole call, while a refused or
  // unsupported address only moves on to the next.
  for (const auto& endpoint : endpoints) {
    asio::ip::tcp::socket socket(executor);
    asio::error_code open_error;
    socket.open(endpoint.protocol(), open_error);
    if (open_error) {
      last_error = open_error;
      continue;
    }
    auto attempt = co_await with_deadline(socket.async_connect(endpoint, kTuple), deadline);
    if (!attempt) {
      co_return std::unexpected(NetError{NetFailure::Timeout});
    }
    const auto [connect_error] = *attempt;
    if (!connect_error) {
      co_return std::move(socket);
    }
    last_error = connect_error;
  }
  // The list was not empty: a literal gives one endpoint and resolve_on_pool turns an empty result
  // into NoAddress. So last_error holds the failure of the last address tried.
  co_return std::unexpected(NetError{NetFailure::ConnectFailed, last_error});
}

}  // namespace larkspine::mail::policy::detail
