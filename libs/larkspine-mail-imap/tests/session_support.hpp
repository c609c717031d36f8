// Helpers for tests that talk to a peer: run a coroutine to its end, open a
// session, build the login part of a scripted dialogue.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "larkspine/mail/imap/session.hpp"
#include "larkspine/mail/policy/scripted_peer.hpp"

namespace larkspine::mail::imap::testing {

using policy::testing::PeerStep;
using policy::testing::ScriptedPeer;

// Runs one coroutine on a fresh single-threaded context.
inline void run_coroutine(std::function<asio::awaitable<void>()> body) {
  asio::io_context io;
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

inline ImapSessionConfig loopback_config(std::uint16_t port) {
  ImapSessionConfig config;
  config.host = "127.0.0.1";
  config.username = "user";
  config.port = port;
  config.tls_mode = TlsMode::PlaintextLocalhostOnly;
  // Far above what a loopback exchange needs, also under a sanitizer on a loaded machine.
  config.operation_timeout = std::chrono::seconds(20);
  config.body_chunk_timeout = std::chrono::seconds(20);
  return config;
}

inline ImapCredential password(std::string_view secret) {
  return ImapCredential{ImapCredential::Kind::Password, SecretText(secret)};
}

// Opens a session with the config and hands it to `body`; returns the login's error, if any.
inline std::optional<MailError> with_session(ImapSessionConfig config, ImapCredential credential,
                                             std::function<asio::awaitable<void>(ImapSession&)> body) {
  std::optional<MailError> failure;
  run_coroutine([&]() -> asio::awaitable<void> {
    auto session = co_await connect_and_login(std::move(config), std::move(credential));
    if (!session) {
      failure = session.error();
      co_return;
    }
    co_await body(*session);
  });
  return failure;
}

// Greeting, LOGIN and its OK carrying `capabilities`.
inline std::vector<PeerStep> login_steps(std::string capabilities = "IMAP4rev1 UIDPLUS MOVE") {
  return {PeerStep::send("* OK ready\r\n"), PeerStep::read_line(),
          PeerStep::send("A0001 OK [CAPABILITY " + capabilities + "] Logged in\r\n")};
}

inline constexpr std::string_view kLoginLine = "A0001 LOGIN \"user\" \"secret\"\r\n";

// Steps followed by the rest of the dialogue.
inline std::vector<PeerStep> then(std::vector<PeerStep> first, std::vector<PeerStep> rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

}  // namespace larkspine::mail::imap::testing
