// The keychain against a real Secret Service (gnome-keyring on a private bus,
// started by run-with-keyring.sh), observed from outside with secret-tool.
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/credentials.hpp>

#include "support/real_keyring.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace larkspine::mail::desktop {
namespace {

using testing::secret_tool_lookup;
using testing::secret_tool_store;

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  }
  std::shared_ptr<Keychain> keychain_ = Keychain::system();
};

TEST_F(SecretServiceTest, StoresReplacesReadsAndDeletesUnderServiceAndAccount) {
  const std::string account = "7c1d2b8e-3f4a-4b5c-9d6e-0f1a2b3c4d5e";
  ASSERT_TRUE(set_keychain_secret(*keychain_, account, "first password"));
  EXPECT_EQ(secret_tool_lookup("com.larkspine.mail", account), "first password");

  ASSERT_TRUE(set_keychain_secret(*keychain_, account, "second pässword"));
  EXPECT_EQ(secret_tool_lookup("com.larkspine.mail", account), "second pässword");
  auto read = read_account_secret(*keychain_, account);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->view(), "second pässword");

  // Only the one item exists: a replacement, not a second item.
  delete_keychain_secret(*keychain_, account);
  EXPECT_EQ(secret_tool_lookup("com.larkspine.mail", account), std::nullopt);
  auto missing = read_account_secret(*keychain_, account);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, MailErrorKind::AccountConfigurationInvalid);
  EXPECT_EQ(missing.error().diagnostic, "credentials.no_entry");

  // Deleting what is not there is silent.
  delete_keychain_secret(*keychain_, account);
}

TEST_F(SecretServiceTest, ReadsItemsWrittenByOthersAndKeepsServicesApart) {
  ASSERT_TRUE(secret_tool_store("com.larkspine.mail", "pgp:abc", "outside"));
  ASSERT_TRUE(secret_tool_store("com.example.other", "pgp:abc", "not ours"));
  auto read = read_account_secret(*keychain_, "pgp:abc");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->view(), "outside");
}

TEST_F(SecretServiceTest, NonUtf8DataIsAReadFailureNotMissing) {
  ASSERT_TRUE(secret_tool_store("com.larkspine.mail", "db:master", "\xff\xfe"));
  log::CaptureForTesting capture;
  auto read = read_db_master_key(*keychain_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, MailErrorKind::StorageFailure);
  EXPECT_EQ(read.error().diagnostic, "credentials.db_master_get_failed");
  EXPECT_TRUE(capture.find("credentials.db_master_get_failed"));
}

TEST_F(SecretServiceTest, LockedCollectionIsAFailureNeverMissing) {
  ASSERT_TRUE(set_keychain_secret(*keychain_, "db:master", std::string(64, 'a')));
  ASSERT_TRUE(testing::lock_default_collection());

  auto present = read_db_master_key(*keychain_);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().diagnostic, "credentials.db_master_get_failed");

  // Also for a name that has no item: the locked collection could hide it.
  auto absent = read_account_secret(*keychain_, "no-such-account");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, MailErrorKind::StorageFailure);
  EXPECT_EQ(absent.error().diagnostic, "credentials.keyring_get_failed");
  // Every sync and send reads a password so: the user is told to unlock.
  EXPECT_EQ(absent.error().message, "Your keyring is locked. Unlock it and try again.");
  EXPECT_EQ(absent.error().recommended_action, "Unlock it and try again.");
  EXPECT_EQ(present.error().message, "Your keyring is locked. Unlock it and start Quillpost again.");

  // No prompter can run here: storing fails instead of waiting.
  auto stored = set_keychain_secret(*keychain_, "other-account", "pw");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().diagnostic, "credentials.keyring_set_failed");
  EXPECT_EQ(stored.error().message, "Your keyring is locked. Unlock it and try again.");

  // Start-up must not create a new key over a locked keyring (the fixture's
  // prompter dismisses the unlock prompt start-up asks for).
  auto master = load_or_create_db_master_key(*keychain_);
  ASSERT_FALSE(master);
  EXPECT_EQ(master.error().diagnostic, "credentials.keyring_locked");

  // Nor take a locked keyring for one without items: nothing is listed, so
  // the start-up clean-up deletes nothing.
  EXPECT_FALSE(keychain_->backend().list_accounts(kKeychainService));
  auto cleaned = delete_orphaned_keychain_items(*keychain_, {});
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().diagnostic, "credentials.orphan_cleanup_skipped");
}

// The keyring's own states: each fails as StorageFailure with its step's
// diagnostic, and says what is wrong with the keyring, never the disk.
struct KeyringStateTexts {
  std::string at_start;
  std::string while_running;
};

void expect_told(const std::shared_ptr<Keychain>& keychain, const KeyringStateTexts& texts) {
  auto master = read_db_master_key(*keychain);
  ASSERT_FALSE(master);
  EXPECT_EQ(master.error().code, MailErrorKind::StorageFailure);
  EXPECT_EQ(master.error().diagnostic, "credentials.db_master_get_failed");
  EXPECT_EQ(master.error().message, texts.at_start);
  auto start = load_or_create_db_master_key(*keychain);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().diagnostic, "credentials.db_master_get_failed");
  EXPECT_EQ(start.error().message, texts.at_start);
  auto password = read_account_secret(*keychain, "some-account");
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().code, MailErrorKind::StorageFailure);
  EXPECT_EQ(password.error().diagnostic, "credentials.keyring_get_failed");
  EXPECT_EQ(password.error().message, texts.while_running);
  EXPECT_TRUE(texts.while_running.ends_with(password.error().recommended_action));
  EXPECT_FALSE(keychain->backend().list_accounts(kKeychainService));
  EXPECT_FALSE(delete_orphaned_keychain_items(*keychain, {}));
}

TEST_F(SecretServiceTest, NoServiceOnTheBusIsToldAndNeverMissing) {
  // Gone before this process ever reached it.
  ASSERT_TRUE(testing::stop_keyring_daemon());
  expect_told(keychain_, {"No keyring service is running. Start your keyring, then start Quillpost again.",
                          "No keyring service is running. Start your keyring, then try again."});
  auto stored = set_keychain_secret(*keychain_, "some-account", "pw");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().diagnostic, "credentials.keyring_set_failed");
  EXPECT_EQ(stored.error().message, "No keyring service is running. Start your keyring, then try again.");
}

TEST_F(SecretServiceTest, ADaemonStoppedWhileTheAppRunsIsToldAndNeverMissing) {
  ASSERT_TRUE(set_keychain_secret(*keychain_, "some-account", "pw"));
  ASSERT_TRUE(read_account_secret(*keychain_, "some-account"));
  ASSERT_TRUE(testing::stop_keyring_daemon());
  expect_told(keychain_, {"No keyring service is running. Start your keyring, then start Quillpost again.",
                          "No keyring service is running. Start your keyring, then try again."});
}

TEST_F(SecretServiceTest, ADaemonThatDoesNotAnswerIsToldAndNeverMissing) {
  ASSERT_TRUE(set_keychain_secret(*keychain_, "some-account", "pw"));
  ASSERT_TRUE(testing::pause_keyring_daemon());
  // Each call waits out the bus's reply timeout.
  auto password = read_account_secret(*keychain_, "some-account");
  ASSERT_TRUE(testing::resume_keyring_daemon());
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().diagnostic, "credentials.keyring_get_failed");
  EXPECT_EQ(password.error().message, "Your keyring does not answer. Restart your keyring, then try again.");
  EXPECT_EQ(secret_tool_lookup("com.larkspine.mail", "some-account"), "pw");
}

TEST_F(SecretServiceTest, NoDefaultCollectionIsToldAndNeverMissing) {
  ASSERT_TRUE(testing::delete_default_collection());
  expect_told(keychain_,
              {"Your keyring has no default collection to keep passwords in. Create one or set one as the default, "
               "then start Quillpost again.",
               "Your keyring has no default collection to keep passwords in. Create one or set one as the default, "
               "then try again."});
  EXPECT_EQ(secret_tool_lookup("com.larkspine.mail", "db:master"), std::nullopt);
  auto stored = set_keychain_secret(*keychain_, "some-account", "pw");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().diagnostic, "credentials.keyring_set_failed");
  EXPECT_EQ(stored.error().message,
            "Your keyring has no default collection to keep passwords in. Create one or set one as the default, then "
            "try again.");
}

// A start whose turn to create the key is held by a stopped (not dead) start
// waits its time out and then names the cause; nothing is stored. Once the
// holder ends, the next start takes the turn.
TEST_F(SecretServiceTest, ACreationTurnHeldByAStoppedStartIsToldAndStoresNothing) {
  testing::KeyCreationTurnHolder holder;
  ASSERT_TRUE(holder.holding());
  ASSERT_TRUE(holder.stop());
  set_key_creation_wait_for_testing(std::chrono::seconds(1));
  log::CaptureForTesting capture;
  auto waited = load_or_create_db_master_key(*keychain_);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code, MailErrorKind::StorageFailure);
  EXPECT_EQ(waited.error().diagnostic, "credentials.db_master_lock_failed");
  EXPECT_EQ(waited.error().message,
            "Another Quillpost start is still setting up its keys. Let it finish or close it, then start Quillpost "
            "again.");
  EXPECT_TRUE(capture.find("credentials.db_master_lock_failed"));
  EXPECT_EQ(secret_tool_lookup("com.larkspine.mail", "db:master"), std::nullopt);

  ASSERT_TRUE(holder.end());
  auto started = load_or_create_db_master_key(*keychain_);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(secret_tool_lookup("com.larkspine.mail", "db:master").has_value());
}

// Start-up's clean-up: the items of the accounts named (those this data
// folder recorded and no longer holds) go; every other item of the service
// (another data folder's, the database key) and of other services stays.
TEST_F(SecretServiceTest, OnlyTheItemsOfTheNamedAccountsAreDeleted) {
  const std::string ours = "5b0c3d3e-1c1a-4f7e-9d4a-2f6b8e0c1a2b";
  const std::string half_removed = "9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a";
  const std::string other_folders = "0d6c9a1e-7b2f-4c3d-8e9f-1a2b3c4d5e6f";
  for (const std::string& account : {std::string(kDbMasterAccount), ours, "pgp:" + ours, "pgp:" + half_removed,
                                     other_folders, "pgp:" + other_folders, std::string("unknown")}) {
    ASSERT_TRUE(secret_tool_store("com.larkspine.mail", account, "secret of " + account));
  }
  ASSERT_TRUE(secret_tool_store("com.example.other", ours, "not ours"));

  // A recorded account whose items are all gone already is cleared too.
  const std::string never_written = "3f2c7a9e-0000-4000-8000-000000000001";
  auto cleared = delete_orphaned_keychain_items(
      *keychain_, {ours, half_removed, never_written, std::string(kDbMasterAccount), "pgp:" + other_folders});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, (std::vector<std::string>{ours, half_removed, never_written}));
  EXPECT_EQ(testing::secret_tool_accounts("com.larkspine.mail"),
            (std::vector<std::string>{other_folders, std::string(kDbMasterAccount), "pgp:" + other_folders,
                                      std::string("unknown")}));
  EXPECT_EQ(secret_tool_lookup("com.larkspine.mail", kDbMasterAccount), "secret of db:master");
  EXPECT_EQ(secret_tool_lookup("com.example.other", ours), "not ours");
}

// A locked keyring at start-up is asked to unlock through the service's own
// prompt: dismissed, start-up fails with its own error and nothing is
// written; answered, the stored key is read.
TEST_F(SecretServiceTest, LockedKeyringAtStartUpIsUnlockedThroughItsPrompt) {
  auto created = load_or_create_db_master_key(*keychain_);
  ASSERT_TRUE(created) << created.error().diagnostic.value_or("");
  const auto stored = secret_tool_lookup("com.larkspine.mail", "db:master");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(testing::lock_default_collection());

  ASSERT_TRUE(testing::dismiss_next_prompt());
  log::CaptureForTesting capture;
  auto refused = load_or_create_db_master_key(*keychain_);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(testing::prompt_answer_waiting()) << "start-up never asked to unlock";
  EXPECT_EQ(refused.error().code, MailErrorKind::StorageFailure);
  EXPECT_EQ(refused.error().diagnostic, "credentials.keyring_locked");
  EXPECT_EQ(refused.error().message, "Your keyring is locked. Unlock it and start Quillpost again.");
  EXPECT_TRUE(capture.find("credentials.keyring_locked"));
  EXPECT_FALSE(read_db_master_key(*keychain_)) << "the keyring stays locked";

  ASSERT_TRUE(testing::answer_next_prompt_with(std::getenv("LARKSPINE_TEST_KEYRING_PASSWORD")));
  auto unlocked = load_or_create_db_master_key(*keychain_);
  ASSERT_TRUE(unlocked) << unlocked.error().diagnostic.value_or("");
  EXPECT_FALSE(testing::prompt_answer_waiting());
  EXPECT_TRUE(std::equal(unlocked->view().begin(), unlocked->view().end(), created->view().begin()));
  EXPECT_EQ(secret_tool_lookup("com.larkspine.mail", "db:master"), stored);
}

// Two data folders starting for the first time at once, each in a process of
// its own: both end with the one key stored, neither fails or replaces it.
TEST(SecretServiceRace, TwoFirstStartsAtOnceUseTheOneStoredKey) {
  if (!testing::test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  // No D-Bus connection is made in this process before the forks: each child
  // starts with a clean library state.
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(testing::secret_tool_clear("com.larkspine.mail", "db:master"));
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    struct Start {
      pid_t pid = -1;
      int result = -1;
    };
    Start starts[2];
    for (Start& start : starts) {
      int result[2];
      ASSERT_EQ(::pipe(result), 0);
      start.pid = ::fork();
      ASSERT_GE(start.pid, 0);
      if (start.pid == 0) {
        ::close(release[1]);
        ::close(result[0]);
        char byte;
        (void)::read(release[0], &byte, 1);  // returns when the parent closes its end
        auto key = load_or_create_db_master_key(*Keychain::system());
        std::string line;
        if (key) {
          static constexpr char kDigits[] = "0123456789abcdef";
          for (std::uint8_t b : key->view()) {
            line += kDigits[b >> 4];
            line += kDigits[b & 0x0f];
          }
        } else {
          line = "failed " + key.error().diagnostic.value_or("");
        }
        (void)::write(result[1], line.data(), line.size());
        ::_exit(0);
      }
      ::close(result[1]);
      start.result = result[0];
    }
    ::close(release[0]);
    ::close(release[1]);
    std::string answers[2];
    for (int i = 0; i < 2; ++i) {
      char buffer[256];
      ssize_t n;
      while ((n = ::read(starts[i].result, buffer, sizeof buffer)) > 0) answers[i].append(buffer, n);
      ::close(starts[i].result);
      int status = 0;
      ::waitpid(starts[i].pid, &status, 0);
    }
    EXPECT_EQ(answers[0].size(), 64u) << answers[0];
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(secret_tool_lookup("com.larkspine.mail", "db:master"), answers[0]);
  }
}

TEST_F(SecretServiceTest, FirstStartCreatesTheMasterKeyAndLaterStartsReadIt) {
  auto created = load_or_create_db_master_key(*keychain_);
  ASSERT_TRUE(created) << created.error().diagnostic.value_or("");
  const auto stored = secret_tool_lookup("com.larkspine.mail", "db:master");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 64u);
  EXPECT_EQ(stored->find_first_not_of("0123456789abcdef"), std::string::npos);

  auto again = load_or_create_db_master_key(*keychain_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::equal(again->view().begin(), again->view().end(), created->view().begin()));
  EXPECT_EQ(secret_tool_lookup("com.larkspine.mail", "db:master"), stored);
}

// Commands on worker threads and the background task use the keychain at once.
TEST_F(SecretServiceTest, ConcurrentCallsFromSeveralThreads) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string account = "thread-" + std::to_string(t);
      for (int i = 0; i < 10; ++i) {
        const std::string secret = account + "/" + std::to_string(i);
        if (!set_keychain_secret(*keychain_, account, secret)) ++failures;
        auto read = read_account_secret(*keychain_, account);
        if (!read || read->view() != secret) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(secret_tool_lookup("com.larkspine.mail", "thread-2"), "thread-2/9");
}

}  // namespace
}  // namespace larkspine::mail::desktop
