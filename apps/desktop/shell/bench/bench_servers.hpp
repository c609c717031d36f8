#pragma once

// The set-up the shell's benchmarks against the local servers share: the
// engine tests' shared servers with one Dovecot.

#include <larkspine/mail/desktop/runtime/engine.hpp>

#include <utility>
#include <vector>

#include "servers_support.hpp"

namespace larkspine::mail::desktop::bench_support {

// Dovecot with `users` and aiosmtpd, both over implicit TLS on loopback, and
// the app state in a temporary directory, managed by an engine that trusts
// both servers' test authorities. `error` says what did not come up.
struct LocalServers : testing::SharedServers {
  imap::testing::DovecotFixture* dovecot = nullptr;
  ServerTrust trust;

  explicit LocalServers(std::vector<imap::testing::DovecotUser> users) : SharedServers({{std::move(users), {}}}) {
    if (error.empty()) error = skip;
    if (!error.empty()) return;
    dovecot = servers.front().get();
    trust = engine.server_trust();
  }
};

}  // namespace larkspine::mail::desktop::bench_support
