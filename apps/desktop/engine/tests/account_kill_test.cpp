// account_add and account_remove in a child process killed with SIGKILL at
// random moments, against the real Dovecot, aiosmtpd and gnome-keyring. A kill
// between the keychain and the database leaves an account's password (or its
// OpenPGP passphrase) in the keychain with no account in the store; the next
// start-up deletes exactly those items: never one of an account the store
// holds, never the database key. No half account is ever listed.

#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/store/accounts.hpp>
#include <larkspine/mail/store/db.hpp>
#include <larkspine/testing/waits.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_support.hpp"
#include "runner_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr int kKills = larkspine::testing::scaled_rounds(12);  // for each command

// The real keychain, except that it cannot list its items: a start-up on it
// leaves every item as it is, so the test can count what a kill left behind.
class UnlistedKeychain final : public KeychainBackend {
 public:
  std::expected<std::optional<std::vector<std::uint8_t>>, KeychainFailure> find(std::string_view service,
                                                                                std::string_view account) override {
    return real_->find(service, account);
  }
  std::expected<void, KeychainFailure> store(std::string_view service, std::string_view account,
                                             std::span<const std::uint8_t> secret) override {
    return real_->store(service, account, secret);
  }
  std::expected<void, KeychainFailure> remove(std::string_view service, std::string_view account) override {
    return real_->remove(service, account);
  }
  std::expected<std::vector<std::string>, KeychainFailure> list_accounts(std::string_view) override {
    return std::unexpected(KeychainFailure{"not listed in this test"});
  }

 private:
  std::shared_ptr<KeychainBackend> real_ = new_secret_service_backend();
};

class AccountKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
    ASSERT_TRUE(dovecot_.running()) << dovecot_.error();
    // The first start creates the database key.
    auto state = state::build_app_state(dir_.path(), Keychain::system());
    ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
  }
  void TearDown() override { EXPECT_EQ(errors_.sanitizer_report(), "") << "in a runner's standard error"; }

  // Plaintext on loopback for both servers: the runner knows no test CA.
  json::Json add_args(int n) const {
    const std::string name = "kill" + std::to_string(n);
    return {{"input",
             {{"display_name", name},
              {"email_address", name + "@example.org"},
              {"imap_host", "127.0.0.1"},
              {"imap_port", dovecot_.plain_port()},
              {"imap_tls", "plaintext_localhost_only"},
              {"smtp_host", "127.0.0.1"},
              {"smtp_port", smtp_.port()},
              {"smtp_tls", "plaintext_localhost_only"},
              {"username", "alice"},
              {"password", "correct horse"}}}};
  }

  // The ids of the stored accounts, read by a start-up that deletes nothing.
  std::vector<std::string> stored_ids() {
    auto state = state::build_app_state(dir_.path(), std::make_shared<Keychain>(std::make_shared<UnlistedKeychain>()));
    EXPECT_TRUE(state.has_value()) << format_mail_error(state.error());
    if (!state) return {};
    const auto accounts = store::list_accounts((*state)->accounts);
    EXPECT_TRUE(accounts.has_value());
    std::vector<std::string> ids;
    for (const auto& account : accounts.value_or(std::vector<store::AccountRecord>{})) {
      ids.push_back(account.id.to_string());
    }
    return ids;
  }

  // The keychain items of the service that belong to no stored account.
  static std::vector<std::string> orphans(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const std::string& account : testing::secret_tool_accounts(kKeychainService)) {
      const bool kept = account == kDbMasterAccount || std::ranges::find(ids, account) != ids.end() ||
                        (account.starts_with("pgp:") && std::ranges::find(ids, account.substr(4)) != ids.end());
      if (!kept) out.push_back(account);
    }
    return out;
  }

  // After a kill: what it left behind, then a start-up, after which nothing
  // is left and every stored account keeps its secrets and the store its key.
  struct Counted {
    int left = 0;
    int after_start = 0;
  };
  Counted count_and_restart() {
    Counted counted;
    const std::vector<std::string> ids = stored_ids();
    counted.left = static_cast<int>(orphans(ids).size());
    auto state = state::build_app_state(dir_.path(), Keychain::system());
    EXPECT_TRUE(state.has_value()) << format_mail_error(state.error());
    counted.after_start = static_cast<int>(orphans(ids).size());
    EXPECT_TRUE(testing::secret_tool_lookup(kKeychainService, kDbMasterAccount).has_value());
    for (const std::string& id : ids) {
      EXPECT_EQ(testing::secret_tool_lookup(kKeychainService, id), "correct horse") << id;
    }
    return counted;
  }

  // Runs `commands` uncut; how long the second command took.
  microseconds time_uncut(const json::Json& commands) {
    const testing::Runner runner = testing::spawn_runner(dir_.path(), commands, errors_.fd());
    EXPECT_TRUE(testing::first_answer(runner));
    const auto started = Clock::now();
    EXPECT_TRUE(testing::first_answer(runner));
    const auto took = std::chrono::duration_cast<microseconds>(Clock::now() - started);
    const int status = testing::wait_for(runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return took;
  }

  // Starts the runner, waits for its first answer (the state is open), lets
  // `delay` pass and kills it.
  void kill_after(const json::Json& commands, microseconds delay) {
    const testing::Runner runner = testing::spawn_runner(dir_.path(), commands, errors_.fd());
    ASSERT_TRUE(testing::first_answer(runner));
    std::this_thread::sleep_for(delay);
    ASSERT_EQ(::kill(runner.pid, SIGKILL), 0);
    (void)testing::wait_for(runner);
  }

  // A write transaction on the store from this process, as another writer
  // or a slow disk would hold it: the runner's row write waits for it (up to
  // the busy timeout), the keychain already written.
  class HeldDatabase {
   public:
    explicit HeldDatabase(const std::filesystem::path& dir) {
      auto stored = read_db_master_key(*Keychain::system());
      if (!stored || !*stored) return;
      auto key = decode_db_master_key(std::move(**stored));
      if (!key) return;
      auto db = store::open_database(dir, key->view());
      if (!db) return;
      db_ = *db;
      store::LockedConnection conn = db_->lock();
      held_ = sqlite3_exec(conn.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~HeldDatabase() {
      if (!held_) return;
      store::LockedConnection conn = db_->lock();
      (void)sqlite3_exec(conn.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    [[nodiscard]] bool held() const { return held_; }

   private:
    store::DatabaseRef db_;
    bool held_ = false;
  };

  // An account added (and given its OpenPGP identity) by a state of this
  // process that is closed again.
  std::string add_in_process(int n) {
    auto state = state::build_app_state(dir_.path(), Keychain::system());
    if (!state) return ADD_FAILURE() << format_mail_error(state.error()), std::string();
    Engine engine{testing::inline_ports()};
    engine.manage(*state);
    const auto added = testing::call(engine, "account_add", add_args(n));
    if (added.kind != testing::Answer::Ok) return ADD_FAILURE() << added.text, std::string();
    const std::string id = added.value()["id"].get<std::string>();
    const auto identity = testing::call(engine, "pgp_own_fingerprint", {{"accountId", id}});
    EXPECT_EQ(identity.kind, testing::Answer::Ok) << identity.text;
    return id;
  }

  imap::testing::DovecotFixture dovecot_{{{"alice", "correct horse"}}};
  policy::testing::TestPki pki_;
  smtp::testing::AiosmtpdPeer smtp_{"plain", pki_.issue({})};
  testing::TempDir dir_;
  testing::ChildErrors errors_;
  std::mt19937 random_{std::random_device{}()};
};

TEST_F(AccountKillTest, AKilledAddLeavesNoPasswordBehindAfterTheNextStart) {
  const auto commands = [&](int n) {
    return json::Json::array(
        {{{"cmd", "accounts_list"}, {"args", json::Json::object()}}, {{"cmd", "account_add"}, {"args", add_args(n)}}});
  };
  const microseconds took = time_uncut(commands(0));
  ASSERT_EQ(count_and_restart().after_start, 0);
  // The password goes to the keychain after both server checks, the row
  // right after it: half the kills anywhere in the command, half while the
  // row write waits for the database, from when it would have been written
  // (as long as the uncut command took) to most of a second later.
  std::uniform_int_distribution<std::int64_t> anywhere(0, took.count());
  std::uniform_int_distribution<std::int64_t> waiting(took.count(), took.count() + 800000);
  int left = 0, after_start = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    if (kill % 2 == 0) {
      HeldDatabase held(dir_.path());
      ASSERT_TRUE(held.held());
      kill_after(commands(kill), microseconds(waiting(random_)));
    } else {
      kill_after(commands(kill), microseconds(anywhere(random_)));
    }
    const Counted counted = count_and_restart();
    left += counted.left > 0;
    after_start += counted.after_start;
  }
  EXPECT_EQ(after_start, 0);
  std::printf("account_add: %d kills, %d left a password behind, %d items left after the next start\n", kKills, left,
              after_start);
}

TEST_F(AccountKillTest, AKilledRemoveLeavesNoSecretBehindAfterTheNextStart) {
  const auto commands = [&](const std::string& id) {
    return json::Json::array({{{"cmd", "accounts_list"}, {"args", json::Json::object()}},
                              {{"cmd", "account_remove"}, {"args", {{"accountId", id}}}}});
  };
  const microseconds took = time_uncut(commands(add_in_process(0)));
  ASSERT_EQ(count_and_restart().after_start, 0);
  std::uniform_int_distribution<std::int64_t> anywhere(0, took.count());
  int left = 0, after_start = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    kill_after(commands(add_in_process(kill)), microseconds(anywhere(random_)));
    const Counted counted = count_and_restart();
    left += counted.left > 0;
    after_start += counted.after_start;
  }
  EXPECT_EQ(after_start, 0);
  std::printf("account_remove: %d kills, %d left a secret behind, %d items left after the next start\n", kKills, left,
              after_start);
}

}  // namespace
}  // namespace larkspine::mail::desktop
