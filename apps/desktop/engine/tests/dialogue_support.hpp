// Helpers of the tests that talk to a scripted peer: a coroutine run to its
// end on an io_context of its own, and a plaintext loopback login to a peer.
#pragma once

#include <larkspine/mail/policy/scripted_peer.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace larkspine::mail::desktop::testing {

template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return done.get();
}

inline policy::ServerLogin login_to(const policy::testing::ScriptedPeer& peer) {
  return policy::ServerLogin{"127.0.0.1", "user", crypto::SecretText("secret"), peer.port(),
                             TlsMode::PlaintextLocalhostOnly};
}

}  // namespace larkspine::mail::desktop::testing
