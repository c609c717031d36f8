#pragma once

// An engine against the real servers: a throw-away Dovecot and aiosmtpd (both
// with their own test CA), the state on a temporary data directory and the
// real keyring. Suites that drive mail commands derive from it.

#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

  // ---- delivery servers: SMTP submission delivering into Dovecot over LMTP ----
  // Like start_servers, with Dovecot's LMTP listener and an aiosmtpd that
  // delivers every accepted message into it, on a fixed port so that
  // stop_smtp() and start_smtp() bring the same server back.
  void start_delivery_servers(std::vector<imap::testing::DovecotUser> users,
                              imap::testing::DovecotOptions options = {}) {
    if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
    options.lmtp = true;
    dovecot_ = std::make_unique<imap::testing::DovecotFixture>(std::move(users), options);
    ASSERT_TRUE(dovecot_->running()) << dovecot_->error();
    smtp_identity_ = pki_.issue({});
    start_smtp();
    ASSERT_NE(smtp_, nullptr);
    auto state = state::build_app_state(dir_.path(), Keychain::system());
    ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
    state_ = *state;
    engine_.manage(state_);
    engine_.set_server_trust_for_testing(
        ServerTrust{policy::TrustForTesting::only_anchor_for_testing(dovecot_->ca_pem()),
                    policy::TrustForTesting::only_anchor_for_testing(pki_.ca().cert_pem)});
  }
  void stop_smtp() { smtp_.reset(); }
  // `options`: more of the fixture's options, each after a comma.
  void start_smtp(const std::string& options = "") {
    std::string mode = "implicit,lmtp=" + std::to_string(dovecot_->lmtp_port()) + options;
    if (smtp_port_ != 0) mode += ",port=" + std::to_string(smtp_port_);
    smtp_ = std::make_unique<smtp::testing::AiosmtpdPeer>(mode, smtp_identity_);
    smtp_port_ = smtp_->port();
  }
  std::uint16_t smtp_port_ = 0;
  policy::testing::KeyAndCert smtp_identity_;
  // ---- end of the delivery servers ----

  policy::testing::TestPki pki_;
  TempDir dir_;
  std::unique_ptr<imap::testing::DovecotFixture> dovecot_;
  std::unique_ptr<smtp::testing::AiosmtpdPeer> smtp_;
  Engine engine_{inline_ports()};
  std::shared_ptr<state::AppState> state_;
};

// The servers, state and engine shared by every test of a suite, so a suite
// of many cases starts each server once: several Dovecots (the first one's
// CA is trusted for implicit TLS; reach the others in plaintext on loopback),
// one aiosmtpd, the state on one temporary data directory, the real keyring.
struct SharedServers {
  struct Dovecot {
    std::vector<imap::testing::DovecotUser> users;
    imap::testing::DovecotOptions options;
  };

  explicit SharedServers(std::vector<Dovecot> dovecots) {
    if (!test_keyring_available()) {
      skip = "needs run-with-keyring.sh";
      return;
    }
    for (auto& server : dovecots) {
      servers.push_back(
          std::make_unique<imap::testing::DovecotFixture>(std::move(server.users), std::move(server.options)));
      if (!servers.back()->running()) {
        error = servers.back()->error();
        return;
      }
    }
    smtp = std::make_unique<smtp::testing::AiosmtpdPeer>("implicit", pki.issue({}));
    auto built = state::build_app_state(dir.path(), Keychain::system());
    if (!built) {
      error = format_mail_error(built.error());
      return;
    }
    state = *built;
    engine.manage(state);
    engine.set_server_trust_for_testing(
        ServerTrust{policy::TrustForTesting::only_anchor_for_testing(servers.front()->ca_pem()),
                    policy::TrustForTesting::only_anchor_for_testing(pki.ca().cert_pem)});
  }

  // Adds an account for `user` on servers[server] (implicit TLS on the first,
  // plaintext on the others; with `relay_port`, in plaintext through a relay
  // on that loopback port); aiosmtpd knows only "alice" / "correct horse".
  // Its id, or the failure's text in `error`.
  std::string add_account(std::size_t server, const std::string& address_name, const std::string& user = "alice",
                          const std::string& password = "correct horse", std::uint16_t relay_port = 0) {
    const bool tls = server == 0 && relay_port == 0;
    const auto& dovecot = *servers[server];
    const auto added = call(engine, "account_add",
                            json::Json{{"input",
                                        {{"display_name", address_name},
                                         {"email_address", address_name + "@example.org"},
                                         {"imap_host", tls ? "localhost" : "127.0.0.1"},
                                         {"imap_port", relay_port != 0 ? relay_port
                                                       : tls           ? dovecot.tls_port()
                                                                       : dovecot.plain_port()},
                                         {"imap_tls", tls ? "implicit" : "plaintext_localhost_only"},
                                         {"smtp_host", "localhost"},
                                         {"smtp_port", smtp->port()},
                                         {"smtp_tls", "implicit"},
                                         {"username", user},
                                         {"password", password}}}});
    if (added.kind != Answer::Ok) {
      error = "account_add " + address_name + ": " + added.text;
      return {};
    }
    return added.value()["id"].get<std::string>();
  }

  policy::testing::TestPki pki;
  TempDir dir;
  std::vector<std::unique_ptr<imap::testing::DovecotFixture>> servers;
  std::unique_ptr<smtp::testing::AiosmtpdPeer> smtp;
  Engine engine{inline_ports()};
  std::shared_ptr<state::AppState> state;
  std::string skip;   // set when the environment cannot run the suite
  std::string error;  // set when a server or the state failed
};

}  // namespace larkspine::mail::desktop::testing
