// Bulk moves on a real Dovecot without MOVE (UIDPLUS only), in a child process
// killed with SIGKILL at random moments: no message is lost or lands twice in
// the destination, at most one expunge chunk is left in both folders, and the
// SQLCipher file passes its integrity check after every kill.

#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>
#include <larkspine/testing/waits.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "engine_support.hpp"
#include "runner_support.hpp"
#include "imap_ops/bulk_changes.hpp"

namespace larkspine::mail::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::first_answer;
using testing::Runner;
using testing::spawn_runner;
using testing::wait_for;

// Measures what a bulk move or delete leaves behind when its process dies. For each destination,
// one undisturbed run is timed to learn how long the synchronisation and the change take. Further
// runs are then killed at random points within those times, and the mail is counted on the server
// itself, by subject, in INBOX and the destination. The inbox is refilled before each run because
// UIDs and leftovers differ after a kill. Finally the data directory is opened again to check the
// database the dead process left.
constexpr int kMessages = 150;
// Half of them anywhere (the synchronisation writes the store), half during the move.
constexpr int kKills = larkspine::testing::scaled_rounds(40);

class BulkKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // integrity() opens the state with the system keychain, so without a test keyring the test is
    // skipped before a server is started.
    if (!testing::test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
    // With no MOVE on offer, a move takes separate steps, a copy and then the removal of the
    // originals. A kill between them is what this test is after.
    dovecot_ = std::make_unique<imap::testing::DovecotFixture>(
        std::vector<imap::testing::DovecotUser>{{"alice", "correct horse"}},
        imap::testing::DovecotOptions{
            .imap_capability = "IMAP4rev1 SASL-IR LITERAL+ SPECIAL-USE UIDPLUS", .lmtp = false, .rawlog = false});
    ASSERT_TRUE(dovecot_->running()) << dovecot_->error();
    smtp_ = std::make_unique<smtp::testing::AiosmtpdPeer>("implicit", pki_.issue({}));
    std::string error;
    account_ = testing::add_account_for_runners(dir_.path(), pki_, *dovecot_, *smtp_, /*list_folders=*/true, error);
    ASSERT_FALSE(account_.empty()) << error;
  }

  // INBOX holds messages "k0".."k<n-1>"; Archive and Trash nothing.
  void fill_inbox() {
    // A killed run can leave mail in INBOX and in the destination, so all three folders are
    // emptied first; otherwise old copies would be counted as duplicates.
    for (const char* mailbox : {"INBOX", "Archive", "Trash"}) {
      ASSERT_TRUE(dovecot_->doveadm({"expunge", "-u", "alice", "mailbox", mailbox, "all"}));
    }
    for (int i = 0; i < kMessages; ++i) {
      const std::string subject = "k" + std::to_string(i);
      ASSERT_TRUE(dovecot_->deliver("alice", "INBOX",
                                    "From: ann@example.org\r\nTo: alice@example.org\r\nSubject: " + subject +
                                        "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nbody\r\n"));
    }
  }

  // Subject to how many copies the mailbox holds (expunged ones are gone; a
  // copy flagged \Deleted still counts: another client shows it).
  std::map<std::string, int> copies(const std::string& mailbox) {
    std::map<std::string, int> out;
    const auto text = dovecot_->doveadm({"fetch", "-u", "alice", "hdr.subject", "mailbox", mailbox, "all"});
    EXPECT_TRUE(text.has_value());
    std::istringstream lines(text.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      // The prefix "hdr.subject: " is 13 characters long, so substr(13) leaves just the subject,
      // such as "k7". rfind with position 0 matches only at the start of the line.
      if (line.rfind("hdr.subject: ", 0) == 0) ++out[line.substr(13)];
    }
    return out;
  }

  // The runner's commands: synchronise INBOX into the store, then move every
  // message to Archive, or delete every message (to the Trash).
  json::Json commands(const std::string& destination) {
    const auto uids_text = dovecot_->doveadm({"search", "-u", "alice", "mailbox", "INBOX", "all"});
    json::Json uids = json::Json::array();
    std::istringstream lines(uids_text.value_or(""));
    // Each result line holds the mailbox GUID and then the UID; only the UID is kept.
    for (std::string guid, uid; lines >> guid >> uid;) uids.push_back(std::stoul(uid));
    const auto status = dovecot_->doveadm({"mailbox", "status", "-u", "alice", "uidvalidity", "INBOX"});
    // The number follows the equals sign: "uidvalidity=77" gives 77.
    const std::uint32_t uv = static_cast<std::uint32_t>(std::stoul(status->substr(status->find('=') + 1)));
    json::Json change = {{"accountId", account_}, {"mailbox", "INBOX"}, {"uids", uids}, {"expectedUidValidity", uv}};
    // Only the move names its target. The delete command gets no mailbox and finds the Trash by
    // itself.
    if (destination == "Archive") change["toMailbox"] = destination;
    return json::Json::array({
        {{"cmd", "mailbox_sync"}, {"args", {{"accountId", account_}, {"mailbox", "INBOX"}}}},
        {{"cmd", destination == "Archive" ? "messages_move_bulk" : "messages_delete_bulk"}, {"args", change}},
    });
  }

  // Opens the same data directory as the runner, so it may be called only once that process has
  // ended. A state that cannot be opened comes back as text, which fails the comparison with "ok"
  // and shows the reason.
  std::string integrity() {
    auto state = state::build_app_state(dir_.path(), Keychain::system());
    if (!state) return "state: " + format_mail_error(state.error());
    auto conn = (*state)->db->lock();
    std::string result;
    char* error = nullptr;
    sqlite3_exec(
        conn.get(), "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "null";
          return 0;
        },
        &result, &error);
    if (error != nullptr) {
      result = error;
      sqlite3_free(error);
    }
    return result;
  }

  policy::testing::TestPki pki_;
  testing::TempDir dir_;
  testing::ChildErrors errors_;
  std::unique_ptr<imap::testing::DovecotFixture> dovecot_;
  std::unique_ptr<smtp::testing::AiosmtpdPeer> smtp_;
  std::string account_;
};

TEST_F(BulkKillTest, AKilledBulkMoveOrDeleteLeavesAtMostOneChunkInBothFolders) {
  using std::chrono::microseconds;
  std::mt19937 random(std::random_device{}());
  int lost = 0, twice = 0, worst_both = 0, killed_mid_change = 0;
  for (const std::string destination : {"Archive", "Trash"}) {
    SCOPED_TRACE(destination);
    // An uncut run: every message moved, none left behind; its phases set the kill windows.
    fill_inbox();
    const auto started = Clock::now();
    const Runner whole = spawn_runner(dir_.path(), commands(destination), errors_.fd());
    // The first answer belongs to mailbox_sync, so its arrival marks the point where the
    // synchronisation ends and the bulk change begins.
    ASSERT_TRUE(first_answer(whole));
    const auto synced = Clock::now();
    const int status = wait_for(whole);
    const auto ended = Clock::now();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(copies("INBOX").empty());
    EXPECT_EQ(copies(destination).size(), static_cast<std::size_t>(kMessages));

    std::uniform_int_distribution<std::int64_t> anywhere(
        0, std::chrono::duration_cast<microseconds>(ended - started).count());
    // If the whole run took 1000 ms and the synchronisation 300 ms of it, the first range is 0 to
    // 1,000,000 µs from the launch and this one 0 to 700,000 µs from the first answer.
    std::uniform_int_distribution<std::int64_t> in_change(
        0, std::chrono::duration_cast<microseconds>(ended - synced).count());
    for (int kill = 0; kill < kKills / 2; ++kill) {
      SCOPED_TRACE("kill " + std::to_string(kill));
      fill_inbox();
      const Runner runner = spawn_runner(dir_.path(), commands(destination), errors_.fd());
      // Even rounds count the delay from the launch, odd rounds from the first answer, so half of
      // the kills are aimed at the change itself.
      if (kill % 2 == 0) {
        std::this_thread::sleep_for(microseconds(anywhere(random)));
      } else {
        ASSERT_TRUE(first_answer(runner));
        std::this_thread::sleep_for(microseconds(in_change(random)));
      }
      // A runner that finished before its delay was over stays a zombie until wait_for collects
      // it, so the signal still succeeds. Waiting afterwards ensures the process is gone before
      // the folders are counted.
      ASSERT_EQ(::kill(runner.pid, SIGKILL), 0);
      (void)wait_for(runner);

      const auto inbox = copies("INBOX");
      const auto moved = copies(destination);
      int both = 0;
      for (int i = 0; i < kMessages; ++i) {
        const std::string subject = "k" + std::to_string(i);
        const int in_inbox = inbox.contains(subject) ? inbox.at(subject) : 0;
        const int in_destination = moved.contains(subject) ? moved.at(subject) : 0;
        // The sum is taken before the comparison, so this adds 1 only when the message is in
        // neither folder.
        lost += in_inbox + in_destination == 0;
        twice += in_inbox > 1 || in_destination > 1;
        // A message copied but not yet expunged is in both folders. That is allowed for up to one
        // expunge chunk, and is counted apart from two copies within one folder.
        both += in_inbox > 0 && in_destination > 0;
      }
      worst_both = std::max(worst_both, both);
      // Mail in both folders means the kill landed between the first copy and the last expunge.
      // Random delays cannot guarantee that, so the count is printed and not asserted.
      killed_mid_change += !inbox.empty() && !moved.empty();
      EXPECT_LE(both, static_cast<int>(imap_ops::kBulkExpungeChunk));
      EXPECT_EQ(integrity(), "ok");
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
  std::printf(
      "kills %d (in the middle of the change %d): mail lost %d, delivered twice %d, most left in both folders %d "
      "(chunk %zu)\n",
      kKills, killed_mid_change, lost, twice, worst_both, imap_ops::kBulkExpungeChunk);
  // The runners share one error sink, so a single check at the end covers the uncut runs and the
  // killed ones.
  EXPECT_EQ(errors_.sanitizer_report(), "") << "in a runner's standard error";
}

}  // namespace
}  // namespace larkspine::mail::desktop
