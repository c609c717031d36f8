// message_save_draft in a child process killed with SIGKILL at random moments
// while it replaces the previous draft, against the real Dovecot. As after a
// restart, the next save goes on from the newest version the Drafts folder
// holds once the server ended the killed session: once it answered, Drafts holds that one version only (the replaced
// copy a kill left behind is removed), and no kill ever lost the newest
// version that a save had confirmed.

#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>
#include <larkspine/testing/waits.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <signal.h>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "engine_support.hpp"
#include "runner_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using testing::first_answer;
using testing::Runner;
using testing::spawn_runner;
using testing::wait_for;

constexpr int kKills = larkspine::testing::scaled_rounds(20);

class DraftKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
    dovecot_ = std::make_unique<imap::testing::DovecotFixture>(
        std::vector<imap::testing::DovecotUser>{{"alice", "correct horse"}});
    ASSERT_TRUE(dovecot_->running()) << dovecot_->error();
    smtp_ = std::make_unique<smtp::testing::AiosmtpdPeer>("implicit", pki_.issue({}));
    std::string error;
    account_ = testing::add_account_for_runners(dir_.path(), pki_, *dovecot_, *smtp_, /*list_folders=*/false, error);
    ASSERT_FALSE(account_.empty()) << error;
  }

  // The save of version `version`, replacing `previous` (null for none).
  json::Json save(int version, const json::Json& previous) {
    json::Json compose = {{"account_id", account_},
                          {"to", "bob@example.org"},
                          {"subject", "v" + std::to_string(version)},
                          {"body_text", "version " + std::to_string(version)},
                          {"encryption", "clear"}};
    if (!previous.is_null()) compose["previous_draft"] = previous;
    // A first answer once the engine is up, so that kills fall in the save.
    return json::Json::array({{{"cmd", "accounts_list"}, {"args", json::Json::object()}},
                              {{"cmd", "message_save_draft"}, {"args", {{"compose", compose}}}}});
  }

  // The Drafts folder: version number to its UID.
  std::map<int, std::uint32_t> drafts() {
    std::map<int, std::uint32_t> out;
    const auto text = dovecot_->doveadm({"fetch", "-u", "alice", "uid hdr.subject", "mailbox", "Drafts", "all"});
    EXPECT_TRUE(text.has_value());
    std::istringstream lines(text.value_or(""));
    std::uint32_t uid = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("uid: ", 0) == 0) uid = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
      if (line.rfind("hdr.subject: v", 0) == 0) out[std::stoi(line.substr(14))] = uid;
    }
    return out;
  }

  std::uint32_t drafts_uid_validity() {
    const auto status = dovecot_->doveadm({"mailbox", "status", "-u", "alice", "uidvalidity", "Drafts"});
    return status ? static_cast<std::uint32_t>(std::stoul(status->substr(status->find('=') + 1))) : 0;
  }

  // The save's answer line, of a runner that runs to its end.
  json::Json answer_of(const Runner& runner, bool started = false) {
    if (!started) {
      EXPECT_TRUE(first_answer(runner));
    }
    std::string line;
    char c = 0;
    while (read(runner.out, &c, 1) == 1 && c != '\n') line += c;
    const int status = wait_for(runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto parsed = json::parse_strict(line);
    return parsed ? *parsed : json::Json();
  }

  policy::testing::TestPki pki_;
  testing::TempDir dir_;
  testing::ChildErrors errors_;
  std::unique_ptr<imap::testing::DovecotFixture> dovecot_;
  std::unique_ptr<smtp::testing::AiosmtpdPeer> smtp_;
  std::string account_;
};

TEST_F(DraftKillTest, AKilledReplacementNeverLeavesBothVersionsAfterTheNextSaveAndLosesNone) {
  int version = 0;
  // An uncut save and its replacement: their length sets the kill window.
  json::Json identity = answer_of(spawn_runner(dir_.path(), save(version, nullptr), errors_.fd()))["ok"];
  ASSERT_TRUE(identity.is_object()) << identity.dump();
  const Runner uncut = spawn_runner(dir_.path(), save(++version, identity), errors_.fd());
  ASSERT_TRUE(first_answer(uncut));
  const auto started = Clock::now();
  json::Json next = answer_of(uncut, true)["ok"];
  const auto window = std::chrono::duration_cast<microseconds>(Clock::now() - started).count();
  ASSERT_TRUE(next.is_object()) << next.dump();
  identity = next;
  ASSERT_EQ(drafts().size(), 1u);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> delay(0, window);
  int both_after_next_save = 0;
  int lost = 0;
  int both_after_kill = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const int confirmed = version;
    const Runner runner = spawn_runner(dir_.path(), save(++version, identity), errors_.fd());
    ASSERT_TRUE(first_answer(runner));
    std::this_thread::sleep_for(microseconds(delay(random)));
    ASSERT_EQ(::kill(runner.pid, SIGKILL), 0);
    (void)wait_for(runner);
    // A restart finds Drafts as the server left it once it ended the killed
    // session: an APPEND it had whole is finished even after the kill, and
    // reopening the version before it would fork the draft into two copies.
    ASSERT_TRUE(dovecot_->wait_until_sessions_end("alice", larkspine::testing::scaled_wait(std::chrono::seconds(30))))
        << "the server kept the killed save's session";

    // Reopened after the restart: the newest version there.
    auto held = drafts();
    if (held.empty() || held.rbegin()->first < confirmed) {
      ++lost;
      ADD_FAILURE() << "the confirmed version " << confirmed << " is gone";
      break;
    }
    if (held.size() > 1) ++both_after_kill;
    const json::Json reopened = {
        {"mailbox", "Drafts"}, {"uid_validity", drafts_uid_validity()}, {"uid", held.rbegin()->second}};
    identity = answer_of(spawn_runner(dir_.path(), save(++version, reopened), errors_.fd()))["ok"];
    ASSERT_TRUE(identity.is_object()) << identity.dump();
    held = drafts();
    if (held.size() != 1 || held.begin()->first != version) {
      ++both_after_next_save;
      ADD_FAILURE() << "after the next save Drafts holds " << held.size() << " versions";
    }
  }
  std::printf("[ kills ] %d kills: both versions after the kill %d, after the next save %d, lost %d\n", kKills,
              both_after_kill, both_after_next_save, lost);
  EXPECT_EQ(both_after_next_save, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(errors_.sanitizer_report(), "") << "in a runner's standard error";
}

}  // namespace
}  // namespace larkspine::mail::desktop
