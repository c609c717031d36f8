// Start-up against the real gnome-keyring (run-with-keyring.sh): a locked
// keyring, and two data folders of one user sharing the keyring.

#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace larkspine::mail::desktop {
namespace {

namespace fs = std::filesystem;

class KeyringStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  }

  static std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // What account_add leaves: the record, the password, the row.
  static std::string add_account(const fs::path& data_dir, const std::string& password) {
    auto state = state::build_app_state(data_dir, Keychain::system());
    if (!state) return ADD_FAILURE() << format_mail_error(state.error()), std::string();
    const Uuid id = new_uuid_v4();
    auto record = store::account_from_legacy({id.to_string(), "Ann", "ann@example.org", "127.0.0.1", 143,
                                              TlsMode::Implicit, "127.0.0.1", 465, TlsMode::Implicit, "ann"},
                                             1);
    EXPECT_TRUE(record.has_value());
    EXPECT_TRUE(store::record_keychain_items((*state)->accounts, id).has_value());
    EXPECT_TRUE(set_keychain_secret(*(*state)->keychain, id.to_string(), password).has_value());
    store::LockedConnection conn = (*state)->accounts.db->lock();
    EXPECT_TRUE(store::insert_account((*state)->accounts, conn, *record).has_value());
    return id.to_string();
  }

  testing::TempDir dir_;
};

// Start once, lock the keyring, start again: with the unlock prompt dismissed
// the start fails with its own error, the key and the database untouched;
// with the prompt answered the app starts on the same database.
TEST_F(KeyringStartupTest, ALockedKeyringIsAskedToUnlockAndARefusalTouchesNothing) {
  const fs::path data = dir_.path() / "data";
  { ASSERT_TRUE(state::build_app_state(data, Keychain::system()).has_value()); }
  const auto key = testing::secret_tool_lookup(kKeychainService, kDbMasterAccount);
  ASSERT_TRUE(key.has_value());
  const std::string database = file_bytes(data / "mail.db");
  ASSERT_FALSE(database.empty());
  ASSERT_TRUE(testing::lock_default_collection());

  ASSERT_TRUE(testing::dismiss_next_prompt());
  auto refused = state::build_app_state(data, Keychain::system());
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(testing::prompt_answer_waiting()) << "no unlock was asked for";
  EXPECT_EQ(refused.error().diagnostic, "credentials.keyring_locked");
  EXPECT_EQ(refused.error().message, "Your keyring is locked. Unlock it and start Quillpost again.");
  EXPECT_EQ(format_mail_error(refused.error()),
            "[StorageFailure] Your keyring is locked. Unlock it and start Quillpost again.");
  EXPECT_EQ(file_bytes(data / "mail.db"), database);

  ASSERT_TRUE(testing::answer_next_prompt_with(std::getenv("LARKSPINE_TEST_KEYRING_PASSWORD")));
  auto started = state::build_app_state(data, Keychain::system());
  ASSERT_TRUE(started.has_value()) << format_mail_error(started.error());
  EXPECT_FALSE(testing::prompt_answer_waiting());
  EXPECT_EQ(testing::secret_tool_lookup(kKeychainService, kDbMasterAccount), key);
  EXPECT_EQ(testing::secret_tool_accounts(kKeychainService), std::vector<std::string>{std::string(kDbMasterAccount)});
}

// Two data folders of one user (another XDG_DATA_HOME, a test copy) share
// the keyring: starting either leaves the other's passwords, and each still
// deletes what a cut-short account_add of its own left behind.
TEST_F(KeyringStartupTest, TwoDataFoldersKeepEachOthersPasswords) {
  const fs::path first = dir_.path() / "first";
  const fs::path second = dir_.path() / "second";
  const std::string first_id = add_account(first, "first password");
  const std::string second_id = add_account(second, "second password");
  std::string cut_short;
  {
    // A kill after the password was written, before the row.
    auto state = state::build_app_state(first, Keychain::system());
    ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
    const Uuid id = new_uuid_v4();
    cut_short = id.to_string();
    ASSERT_TRUE(store::record_keychain_items((*state)->accounts, id).has_value());
    ASSERT_TRUE(set_keychain_secret(*(*state)->keychain, cut_short, "half added").has_value());
  }
  for (const fs::path& data : {second, first, second}) {
    SCOPED_TRACE(data.filename().string());
    auto state = state::build_app_state(data, Keychain::system());
    ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
    EXPECT_EQ(testing::secret_tool_lookup(kKeychainService, first_id), "first password");
    EXPECT_EQ(testing::secret_tool_lookup(kKeychainService, second_id), "second password");
  }
  EXPECT_EQ(testing::secret_tool_lookup(kKeychainService, cut_short), std::nullopt);
}

}  // namespace
}  // namespace larkspine::mail::desktop
