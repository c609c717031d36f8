/*
 * Checks what build_app_state does with a data directory and a keychain: it refuses a directory in
 * use, finds or creates the database key, opens the database, reads the JSON files and deletes
 * leftover keychain items. Most tests pair a temporary directory with a fake keychain, prepare one
 * or both, then start and look at the result. A live state holds the directory, so it must be
 * reset or destroyed before the same directory can be opened again.
 */
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include <support/fake_keychain.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <support/text_match.hpp>

namespace larkspine::mail::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeychain;
using testing::TempDir;

TEST(Startup, FirstStartCreatesKeyAndDatabaseButNoJsonFiles) {
  TempDir dir;
  FakeKeychain keychain;
  auto state = state::build_app_state(dir.path(), keychain.keychain);
  ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
  const auto stored = keychain.backend->get("db:master");
  ASSERT_TRUE(stored.has_value());
  // 64 hex digits spell a 32-byte key.
  EXPECT_TRUE(testing::is_lower_hex(*stored, 64)) << *stored;
  EXPECT_TRUE(fs::exists(dir.path() / "mail.db"));
  for (const char* name : {"applock.json", "pgp.json", "settings.json"})
    EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  // With no files on disk the settings are the defaults and the app lock is unarmed, yet the
  // holder already knows the path it would write to.
  EXPECT_EQ(state::settings_snapshot(**state), DesktopSettings{});
  EXPECT_FALSE(applock_status(*(*state)->applock).armed);
  EXPECT_EQ((*state)->settings->path(), dir.path() / "settings.json");

  // A second start reuses the key and the database.
  state->reset();
  auto again = state::build_app_state(dir.path(), keychain.keychain);
  ASSERT_TRUE(again.has_value()) << format_mail_error(again.error());
  // The key must not change between starts, since the database opens only with the key it was
  // created with.
  EXPECT_EQ(keychain.backend->get("db:master"), stored);
}

// Holds the data directory's lock in another process until the pipe closes.
class OtherProcessHolder {
 public:
  // The child reports over one pipe and waits on the other. The constructor returns only after
  // that report, so held() is settled by the time a test asks.
  explicit OtherProcessHolder(const fs::path& lock_file) {
    int ready[2], release[2];
    // On this early return the fields keep their initial values, so held() is false and the
    // destructor has nothing to close or wait for.
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here: the test process has threads.
      ::close(release[1]);
      // With LOCK_NB a lock that is already taken makes the child answer 'n' at once, where a
      // blocking call would leave the parent waiting for its report.
      const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
      const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &held, 1);
      // The read ends when the parent closes its write end. The child closed its own copy of that
      // end first, or it would keep its own read waiting for good. _exit then skips the atexit
      // handlers and static destructors inherited from the test process.
      char byte;
      (void)::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = 'n';
    // If the fork failed or the child died early, the read meets the end of the pipe and returns
    // 0, which counts as not held.
    held_ = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  // The pipe must close before the wait: the child exits only after that, so the other order would
  // hang. Its exit also releases the lock.
  ~OtherProcessHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST(Startup, ASecondHolderOfTheDataDirectoryIsRefusedBeforeAnythingIsTouched) {
  TempDir dir;
  FakeKeychain keychain;
  auto first = state::build_app_state(dir.path(), keychain.keychain);
  ASSERT_TRUE(first.has_value()) << format_mail_error(first.error());
  const auto key = keychain.backend->get("db:master");

  // A second instance on the same directory: refused, with the first one's
  // state left as it was (an app lock armed by the second would replace the
  // first one's applock.json).
  FakeKeychain other_keychain;
  auto second = state::build_app_state(dir.path(), other_keychain.keychain);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, MailErrorKind::StorageFailure);
  EXPECT_EQ(second.error().diagnostic, "state.data_dir_in_use");
  EXPECT_EQ(second.error().message,
            "Quillpost is already open with this data folder. Use the window that is open, or quit it first.");
  // The second keychain starts empty and a normal start would have put a key in it, so its
  // emptiness shows the refusal came before the key step.
  EXPECT_FALSE(other_keychain.backend->get("db:master").has_value()) << "the keychain was not touched";
  EXPECT_EQ(keychain.backend->get("db:master"), key);

  // Once the first one has gone, the directory is free again.
  first->reset();
  auto again = state::build_app_state(dir.path(), keychain.keychain);
  ASSERT_TRUE(again.has_value()) << format_mail_error(again.error());
  // The directory must be free here, or the child could not take the lock and held() would be
  // false.
  again->reset();

  // The same against a holder in another process.
  OtherProcessHolder holder(dir.path() / "instance.lock");
  ASSERT_TRUE(holder.held());
  auto refused = state::build_app_state(dir.path(), keychain.keychain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().diagnostic, "state.data_dir_in_use");
}

// arrange spoils one thing before the start, and diagnostic is the beginning of the error text
// expected from it.
struct FailureRow {
  const char* name;
  std::function<void(const fs::path&, testing::FakeKeychainBackend&)> arrange;
  const char* diagnostic;
};

class StartupFailure : public ::testing::TestWithParam<FailureRow> {};

TEST_P(StartupFailure, EndsStartupWithTheStepsError) {
  TempDir dir;
  FakeKeychain keychain;
  GetParam().arrange(dir.path(), *keychain.backend);
  // Read after arrange and before the start. Where no key was there beforehand, as in
  // ReadBackDiffers, the failed start must leave none behind.
  const auto before = keychain.backend->get("db:master");
  log::CaptureForTesting capture;
  auto state = state::build_app_state(dir.path(), keychain.keychain);
  ASSERT_FALSE(state.has_value());
  // Only the leading part is compared, so a diagnostic may carry more detail after it. An absent
  // one counts as empty and fails.
  EXPECT_EQ(state.error().diagnostic.value_or("").substr(0, std::string_view(GetParam().diagnostic).size()),
            GetParam().diagnostic);
  EXPECT_EQ(keychain.backend->get("db:master"), before) << "the keychain entry is left as it was";
}

// A well-formed key. Rows that put it in the keychain get past the key step, so the failure comes
// from the file or database they spoil.
const std::string kKeyA(64, 'a');

// The key rows differ in one respect each: 62 digits is too short, while 64 times 'z' has the
// right length but is not hex. In ReadBackDiffers the keychain saves something other than what it
// was given.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        FailureRow{"WrongLengthKey", [](const fs::path&, auto& kc) { kc.put("db:master", std::string(62, 'a')); },
                   "credentials.db_master_wrong_length"},
        FailureRow{"MalformedKey", [](const fs::path&, auto& kc) { kc.put("db:master", std::string(64, 'z')); },
                   "credentials.db_master_malformed"},
        FailureRow{"KeychainUnreachable", [](const fs::path&, auto& kc) { kc.fail_find(true); },
                   "credentials.db_master_get_failed"},
        FailureRow{
            "ReadBackDiffers",
            [](const fs::path&, auto& kc) { kc.tamper_stores([](std::string) { return std::string(64, 'b'); }); },
            "credentials.db_master_verify_failed"},
        FailureRow{"UnparseableAppLock",
                   [](const fs::path& dir, auto& kc) {
                     kc.put("db:master", kKeyA);
                     testing::write_text_file(dir / "applock.json", "not json");
                   },
                   "applock.parse_failed"},
        FailureRow{"UnparseablePgpStore",
                   [](const fs::path& dir, auto& kc) {
                     kc.put("db:master", kKeyA);
                     testing::write_text_file(dir / "pgp.json", "{\"version\":");
                   },
                   "pgp.parse_failed"},
        FailureRow{"UnreadableSettings",
                   [](const fs::path& dir, auto& kc) {
                     kc.put("db:master", kKeyA);
                     fs::create_directory(dir / "settings.json");
                   },
                   "settings.read_failed"},
        FailureRow{"DatabaseOfAnotherKey",
                   [](const fs::path& dir, auto& kc) {
                     FakeKeychain other;
                     // The state is a temporary that is gone at the end of this statement, which
                     // frees the directory. What remains is a database made under the other
                     // keychain's key, which kKeyA cannot open.
                     ASSERT_TRUE(state::build_app_state(dir, other.keychain).has_value());
                     kc.put("db:master", kKeyA);
                   },
                   "store.wrong_key_or_corrupt"}),
    [](const auto& info) { return std::string(info.param.name); });

// A kill inside account_add or account_remove leaves the account's secrets
// in the keychain without its row: the next start deletes them when this data
// folder recorded the account as its own, never an item it did not record
// (another data folder's), and never the database key.
TEST(Startup, DeletesOnlyTheKeychainItemsOfRecordedAccountsTheStoreDoesNotHold) {
  TempDir dir;
  FakeKeychain keychain;
  // Three accounts, each with a plain item and a "pgp:" item: stored is recorded and has a row,
  // orphan is recorded without a row, and not_ours is neither.
  const std::string stored = "5b0c3d3e-1c1a-4f7e-9d4a-2f6b8e0c1a2b";
  const std::string orphan = "0d6c9a1e-7b2f-4c3d-8e9f-1a2b3c4d5e6f";
  const std::string not_ours = "9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a";
  // Opens the state, runs one step and closes it again on return. Calls cannot be nested, because
  // the directory would be in use, and each call is itself a start that does the cleanup.
  const auto with_state = [&](const std::function<void(state::AppState&)>& step) {
    auto state = state::build_app_state(dir.path(), keychain.keychain);
    ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
    step(**state);
  };
  with_state([&](state::AppState& state) {
    auto record = store::account_from_legacy({stored, "Ann", "ann@example.org", "127.0.0.1", 143, TlsMode::Implicit,
                                              "127.0.0.1", 465, TlsMode::Implicit, "ann"},
                                             1);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(store::record_keychain_items(state.accounts, record->id).has_value());
    store::LockedConnection conn = state.accounts.db->lock();
    ASSERT_TRUE(store::insert_account(state.accounts, conn, *record).has_value());
  });
  // The items are put back only after with_state has closed, so the next start is the first to see
  // the record and the items together.
  const auto orphans = [&] {
    with_state([&](state::AppState& state) {
      ASSERT_TRUE(store::record_keychain_items(state.accounts, *parse_uuid(orphan)).has_value());
    });
    for (const std::string& account : {orphan, "pgp:" + orphan}) keychain.backend->put(account, "left behind");
  };
  for (const std::string& account : {not_ours, "pgp:" + not_ours}) keychain.backend->put(account, "another folder's");
  // What has to survive each cleanup. Comparing the whole set catches an item deleted wrongly as
  // well as one left behind.
  const std::set<std::string> kept = {"db:master", stored, "pgp:" + stored, not_ours, "pgp:" + not_ours};
  keychain.backend->put(stored, "password");
  keychain.backend->put("pgp:" + stored, "passphrase");

  // Items that cannot all be listed: nothing is deleted, the record stays.
  orphans();
  keychain.backend->fail_list(true);
  // A keychain that cannot be listed does not stop the start; the cleanup is left for a later one.
  ASSERT_TRUE(state::build_app_state(dir.path(), keychain.keychain).has_value());
  EXPECT_TRUE(keychain.backend->get(orphan).has_value());
  keychain.backend->fail_list(false);

  ASSERT_TRUE(state::build_app_state(dir.path(), keychain.keychain).has_value());
  EXPECT_EQ(keychain.backend->accounts(), kept);
  EXPECT_EQ(keychain.backend->get(stored), "password");
  with_state([&](state::AppState& state) {
    // The "?" stands in for a failed query, so an error cannot pass for the empty list. An empty
    // list means the orphan's record went along with its items.
    EXPECT_EQ(store::keychain_items_without_account(state.accounts).value_or(std::vector<std::string>{"?"}),
              std::vector<std::string>{});
  });

  // A stored account whose row no longer opens is still an account of the
  // store: its items stay, the recorded orphan's go.
  orphans();
  // The row is damaged after this start's cleanup has run, so the start that follows is the one to
  // meet it. One zero byte replaces the sealed name; the UPDATE has no WHERE, but the store holds
  // a single account.
  with_state([&](state::AppState& state) {
    store::LockedConnection conn = state.db->lock();
    ASSERT_EQ(sqlite3_exec(conn.get(), "UPDATE accounts SET display_name_sealed = x'00'", nullptr, nullptr, nullptr),
              SQLITE_OK);
  });
  (void)state::build_app_state(dir.path(), keychain.keychain);
  EXPECT_EQ(keychain.backend->accounts(), kept);
  EXPECT_EQ(keychain.backend->get(stored), "password");
}

// The altered value, 64 times 'b', is itself a well-formed key. Left in the keychain, it would be
// taken for the database key at the next start.
TEST(Startup, ReadBackMismatchRemovesTheNewEntry) {
  TempDir dir;
  FakeKeychain keychain;
  keychain.backend->tamper_stores([](std::string) { return std::string(64, 'b'); });
  auto state = state::build_app_state(dir.path(), keychain.keychain);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().message, "The database key could not be verified after storing it.");
  EXPECT_FALSE(keychain.backend->get("db:master").has_value());
}

// Settings that cannot be parsed do not end the start, whereas the same text in applock.json does.
TEST(Startup, InvalidSettingsFileStartsWithDefaults) {
  TempDir dir;
  FakeKeychain keychain;
  testing::write_text_file(dir.path() / "settings.json", "not json");
  auto state = state::build_app_state(dir.path(), keychain.keychain);
  ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
  EXPECT_EQ(state::settings_snapshot(**state), DesktopSettings{});
}

TEST(Startup, DataDirectoryFollowsXdgDataHome) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  // Copied because the setenv calls below may invalidate the pointer from getenv. The pointer
  // itself is then used only to tell whether the variable was set.
  const std::string saved = saved_xdg ? saved_xdg : "";
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  // An absolute XDG_DATA_HOME is used as the base, with the given name appended.
  EXPECT_EQ(state::resolve_data_dir("com.quillpost.app"), fs::path("/srv/data/com.quillpost.app"));
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);
  ::setenv("HOME", "/home/ada", 1);
  // A relative XDG_DATA_HOME is ignored, and the path falls back to .local/share under HOME.
  EXPECT_EQ(state::resolve_data_dir("com.quillpost.app"), fs::path("/home/ada/.local/share/com.quillpost.app"));
  // A variable that was unset is removed again, not set to an empty string, so later tests in this
  // process see it as before.
  if (saved_xdg)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace larkspine::mail::desktop
