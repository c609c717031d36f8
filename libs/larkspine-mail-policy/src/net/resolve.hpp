#pragma once

#include <larkspine/mail/policy/connection.hpp>

#include <asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace larkspine::mail::policy::detail {

struct ResolveOutcome {
  std::error_code error;
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

// A blocking resolver; the default calls getaddrinfo.
using BlockingResolver = std::function<ResolveOutcome(const std::string& host, std::uint16_t port)>;

ResolveOutcome system_resolve(const std::string& host, std::uint16_t port);

// Error category of getaddrinfo's EAI_* codes.
const std::error_category& resolver_category();

// Runs the resolver on the blocking pool. When the deadline passes first the
// lookup is abandoned: its thread finishes on its own and the result is dropped.
asio::awaitable<NetResult<std::vector<asio::ip::tcp::endpoint>>> resolve_on_pool(
    std::string host, std::uint16_t port, Clock::time_point deadline, BlockingResolver resolver = system_resolve);

// Lookup (IP literals directly) and TCP connect under one deadline.
asio::awaitable<NetResult<asio::ip::tcp::socket>> connect_tcp(std::string host, std::uint16_t port,
                                                              Clock::time_point deadline,
                                                              BlockingResolver resolver = system_resolve);

}  // namespace larkspine::mail::policy::detail
