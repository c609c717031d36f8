#pragma once

// An engine against the real servers: a throw-away Dovecot and aiosmtpd (both
// with their own test CA), the state on a temporary data directory and the
// real keyring. Suites that drive mail commands derive from it.

#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "engine_support.hpp"

namespace larkspine::mail::desktop::testing {

class ServersTest : public ::testing::Test {
 protected:
  // Starts the servers and the engine; the caller asserts on a skip or failure.
  void start_servers(std::vector<imap::testing::DovecotUser> users, imap::testing::DovecotOptions options = {}) {
    if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
    dovecot_ = std::make_unique<imap::testing::DovecotFixture>(std::move(users), std::move(options));
    ASSERT_TRUE(dovecot_->running()) << dovecot_->error();
    smtp_ = std::make_unique<smtp::testing::AiosmtpdPeer>("implicit", pki_.issue({}));
    auto state = state::build_app_state(dir_.path(), Keychain::system());
    ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
    state_ = *state;
    engine_.manage(state_);
    engine_.set_server_trust_for_testing(
        ServerTrust{policy::TrustForTesting::only_anchor_for_testing(dovecot_->ca_pem()),
                    policy::TrustForTesting::only_anchor_for_testing(pki_.ca().cert_pem)});
  }

  Answer call(std::string_view command, json::Json args) { return testing::call(engine_, command, std::move(args)); }

  policy::testing::TestPki pki_;
  TempDir dir_;
  std::unique_ptr<imap::testing::DovecotFixture> dovecot_;
  std::unique_ptr<smtp::testing::AiosmtpdPeer> smtp_;
  Engine engine_{inline_ports()};
  std::shared_ptr<state::AppState> state_;
};

}  // namespace larkspine::mail::desktop::testing
