#pragma once

// The set-up the shell's benchmarks against the local servers share.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/engine.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_support.hpp"

namespace larkspine::mail::desktop::bench_support {

// Dovecot with `users` and aiosmtpd, both over implicit TLS on loopback, and
// the app state in a temporary directory, managed by an engine that trusts
// both servers' test authorities. `error` says what did not come up.
struct LocalServers {
  policy::testing::TestPki pki;
  testing::TempDir dir;
  std::unique_ptr<imap::testing::DovecotFixture> dovecot;
  std::unique_ptr<smtp::testing::AiosmtpdPeer> smtp;
  std::shared_ptr<state::AppState> state;
  Engine engine{testing::inline_ports()};
  ServerTrust trust;
  std::string error;

  explicit LocalServers(std::vector<imap::testing::DovecotUser> users) {
    if (!testing::test_keyring_available()) {
      error = "needs run-with-keyring.sh";
      return;
    }
    dovecot = std::make_unique<imap::testing::DovecotFixture>(std::move(users));
    if (!dovecot->running()) {
      error = dovecot->error();
      return;
    }
    smtp = std::make_unique<smtp::testing::AiosmtpdPeer>("implicit", pki.issue({}));
    auto built = state::build_app_state(dir.path(), Keychain::system());
    if (!built) {
      error = format_mail_error(built.error());
      return;
    }
    state = *built;
    engine.manage(state);
    trust = ServerTrust{policy::TrustForTesting::only_anchor_for_testing(dovecot->ca_pem()),
                        policy::TrustForTesting::only_anchor_for_testing(pki.ca().cert_pem)};
    engine.set_server_trust_for_testing(trust);
  }
};

}  // namespace larkspine::mail::desktop::bench_support
