#pragma once

// The set-up the shell's benchmarks against the local servers share: the
// engine tests' shared servers with one Dovecot.

#include <larkspine/mail/desktop/runtime/engine.hpp>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_support.hpp"
#include "servers_support.hpp"

namespace larkspine::mail::desktop::bench_support {

// The OpenPGP library's process-wide allocator is set up on first use and torn
// down at exit in the reverse order: a base of the servers sets it up before
// the engine, whose workers still use it when they are joined at exit.
struct OpenPgpFirst {
  OpenPgpFirst() {
    if (rnp_ffi_t ffi = nullptr; rnp_ffi_create(&ffi, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG) == RNP_SUCCESS)
      rnp_ffi_destroy(ffi);
  }
};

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

  // A new account for `user` (account_add checks both servers), its folders
  // listed; nullopt (error set) on failure.
  std::optional<std::string> add_account(std::string_view user, std::string_view password) {
    const auto added = testing::call(
        engine, "account_add", testing::local_account_args(user, dovecot->tls_port(), smtp->port(), password));
    if (added.kind != testing::Answer::Ok) {
      error = added.text;
      return std::nullopt;
    }
    const std::string id = added.value()["id"].get<std::string>();
    const auto listed = testing::call(engine, "mailboxes_list", {{"accountId", id}});
    if (listed.kind != testing::Answer::Ok) {
      error = listed.text;
      return std::nullopt;
    }
    return id;
  }
};

}  // namespace larkspine::mail::desktop::bench_support
