/*
 * Drives the app lock through its states (off, on and open, on and locked) against a fake keychain
 * and a temporary directory. Arming moves PGP passphrases from the keychain into applock.json and
 * returns a recovery code; disarming moves them back; resetting drops them and forgets the
 * accounts they belonged to. Many tests break one step on purpose and then compare the holder's
 * status, the file and the keychain, because the order of the steps decides which copy of a
 * passphrase survives. The last test leaves the fixture aside to use the real key derivation cost.
 */
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/pgp_store.hpp>

#include "support/fake_keychain.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace larkspine::mail::desktop {
namespace {

using testing::FakeKeychain;
using testing::TempDir;

// The fixture gives the first two accounts a keychain passphrase and the third none, so passing
// all three to arm also covers an account with nothing to seal.
const std::string kA = "0a000000-0000-4000-8000-00000000000a";
const std::string kB = "0b000000-0000-4000-8000-00000000000b";
const std::string kC = "0c000000-0000-4000-8000-00000000000c";

::larkspine::crypto::KdfParams fast_params() { return {"argon2id", 1, 8192, 1, 1}; }

// Holds one temporary directory and one fake keychain for a whole test, so a holder made later
// sees what an earlier one left behind.
class AppLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    holder_ = make_holder();
    // The key store is built with the holder, so the holder comes first. A test that replaces
    // holder_ later leaves key_store_ with the earlier one; the tests that do so here do not use
    // the key store.
    auto store = load_pgp_store(temp_.path(), holder_);
    ASSERT_TRUE(store);
    key_store_ = *store;
    fake_.backend->put(pgp_keychain_account(kA), "passphrase of a");
    fake_.backend->put(pgp_keychain_account(kB), "passphrase of b");
  }

  // A new holder from what is on disk, as after a restart.
  std::shared_ptr<AppLockHolder> make_holder() {
    // The cheap parameters set below cost 8 MiB and one pass instead of 128 MiB and three, which
    // keeps the many arm and unlock calls quick.
    auto holder = load_app_lock(temp_.path(), fake_.keychain);
    EXPECT_TRUE(holder);
    (*holder)->set_kdf_params_for_testing(fast_params());
    return *holder;
  }

  std::string arm(std::string_view pin = "1234") {
    auto code = applock_arm(*holder_, pin, {kA, kB, kC});
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failure the
    // caller gets an empty code; error() is evaluated only when the check fails.
    EXPECT_TRUE(code) << code.error().diagnostic.value_or("");
    return code.value_or("");
  }

  // Reads the disk on each call, so comparisons show what was really saved and not what the holder
  // has in memory. A missing file reads as the empty lock.
  StoredLock file_lock() { return *load_stored_lock(lock_path()); }
  std::filesystem::path lock_path() const { return temp_.path() / "applock.json"; }
  // Occupies the temporary name that a save of applock.json needs, so saves fail while loads still
  // work. Undo it with unblock_saves before a step that has to save.
  void block_saves() { std::filesystem::create_directory(temp_.path() / "applock.json.tmp"); }
  void unblock_saves() { std::filesystem::remove(temp_.path() / "applock.json.tmp"); }

  TempDir temp_;
  FakeKeychain fake_;
  std::shared_ptr<AppLockHolder> holder_;
  std::shared_ptr<PgpKeyStore> key_store_;
};

TEST_F(AppLockTest, ArmUnlockLockAndRestart) {
  // The two flags are armed and unlocked. A lock that is off counts as unlocked, so {false, true}
  // is the resting state and {true, false} means a secret is needed.
  EXPECT_EQ(applock_status(*holder_), (AppLockStatus{false, true}));
  // Started before arming so that the search for leaked secrets at the end covers the whole
  // sequence.
  log::CaptureForTesting capture;
  const std::string code = arm("my pin");
  ASSERT_EQ(code.size(), 20u);
  // The alphabet has 32 characters: ten digits and the letters without I, L, O and U, which are
  // the ones the normalisation of typed codes replaces.
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  EXPECT_EQ(applock_status(*holder_), (AppLockStatus{true, true}));

  // Passphrases moved from the keychain into the file; C had none.
  const StoredLock stored = file_lock();
  EXPECT_EQ(stored.version, 1);
  EXPECT_EQ(stored.vault_id.size(), 36u);
  ASSERT_EQ(stored.sealed_pgp.size(), 2u);
  EXPECT_TRUE(stored.sealed_pgp.contains(kA) && stored.sealed_pgp.contains(kB));
  // Arming must leave no second copy in the keychain once the file holds the sealed ones.
  EXPECT_EQ(fake_.backend->accounts(), std::set<std::string>{});
  EXPECT_EQ(read_sealed_pgp_passphrase(*holder_, kA)->view(), "passphrase of a");
  auto none = read_sealed_pgp_passphrase(*holder_, kC);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().diagnostic, "applock.no_sealed_passphrase");
  EXPECT_EQ(none.error().message, "This account has no key stored under the app lock.");

  applock_lock(*holder_);
  EXPECT_EQ(applock_status(*holder_), (AppLockStatus{true, false}));
  EXPECT_FALSE(is_unlocked(*holder_));
  auto locked = read_sealed_pgp_passphrase(*holder_, kA);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, MailErrorKind::VaultLocked);
  EXPECT_EQ(locked.error().message, "Quillpost is locked. Enter your PIN to continue.");
  EXPECT_EQ(applock_recovery_code(*holder_).error().diagnostic, "applock.locked");

  ASSERT_TRUE(applock_unlock(*holder_, UnlockFactor::Pin, "my pin"));
  EXPECT_EQ(*applock_recovery_code(*holder_), code);

  // After a restart the same file is armed and locked; the recovery code opens it.
  holder_ = make_holder();
  EXPECT_EQ(applock_status(*holder_), (AppLockStatus{true, false}));
  std::string typed;
  // Imitates a code copied by hand: lower case, with a separator after each fifth character. At i
  // = 4, 14 and 19 it adds a hyphen and a space, at i = 9 a line break. The cast to unsigned char
  // is needed because tolower is undefined for negative values.
  for (std::size_t i = 0; i < code.size(); ++i) {
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
    if (i % 5 == 4) typed += i == 9 ? "\n" : "- ";
  }
  ASSERT_TRUE(applock_unlock(*holder_, UnlockFactor::Recovery, typed));
  EXPECT_EQ(*applock_recovery_code(*holder_), code);
  EXPECT_EQ(read_sealed_pgp_passphrase(*holder_, kB)->view(), "passphrase of b");

  for (const std::string& secret : {std::string("my pin"), code, std::string("passphrase of a")}) {
    EXPECT_FALSE(capture.contains_text(secret)) << "logged a secret";
  }
}

TEST_F(AppLockTest, RecoveryInputIsNormalisedAndThePinIsNot) {
  struct Case {
    std::string input;
    std::string normalised;
  };
  const Case cases[] = {
      {"abcd-efgh jkmn\tpqrs\r\nTVWX", "ABCDEFGHJKMNPQRSTVWX"},
      {"ilou", "110V"},
      {"IL O U", "110V"},
      {"a\u00a0b\u3000c\u2028d\u0085e", "ABCDE"},
      {"\u00e9z", "\u00e9Z"},  // non-ASCII letters are left alone
      {"a\xe2\x80"
       "bc",
       "A\xe2\x80"
       "BC"},  // a broken sequence is kept and swallows no letter
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_recovery_input(c.input), c.normalised) << c.input;

  arm("Secret Pin");
  applock_lock(*holder_);
  // Under the recovery code's normalisation all four variants and the PIN itself would become
  // SECRETP1N and open the lock. Their refusal shows that the PIN is compared as typed.
  for (const char* variant : {"secret pin", "SecretPin", "Secret Pin ", "Secret-Pin"}) {
    auto wrong = applock_unlock(*holder_, UnlockFactor::Pin, variant);
    ASSERT_FALSE(wrong) << variant;
    EXPECT_EQ(wrong.error().code, MailErrorKind::VaultPassphraseInvalid);
    EXPECT_EQ(wrong.error().message, "That did not open the lock.");
    EXPECT_EQ(wrong.error().diagnostic, "applock.wrong_factor");
  }
  EXPECT_FALSE(is_unlocked(*holder_));

  // A wrong secret while unlocked leaves the lock unlocked.
  ASSERT_TRUE(applock_unlock(*holder_, UnlockFactor::Pin, "Secret Pin"));
  EXPECT_FALSE(applock_unlock(*holder_, UnlockFactor::Recovery, "WRONGWRONGWRONGWRONG"));
  EXPECT_TRUE(is_unlocked(*holder_));
}

TEST_F(AppLockTest, RefusalsOfTheStateTable) {
  // Disarmed.
  EXPECT_EQ(applock_disarm(*holder_).error().diagnostic, "applock.locked");
  EXPECT_EQ(applock_recovery_code(*holder_).error().diagnostic, "applock.locked");
  EXPECT_EQ(applock_unlock(*holder_, UnlockFactor::Pin, "x").error().diagnostic, "applock.not_armed");
  // Locking a lock that is off does nothing and writes no file; otherwise the user would face a
  // lock with no secret to open it.
  applock_lock(*holder_);
  EXPECT_EQ(applock_status(*holder_), (AppLockStatus{false, true}));
  EXPECT_FALSE(std::filesystem::exists(lock_path()));

  arm();
  const StoredLock before = file_lock();
  // Added after arming as a probe: a second arm that got as far as the keychain would seal this
  // entry and delete it. Finding it untouched shows that the refusal comes first.
  fake_.backend->put(pgp_keychain_account(kC), "later passphrase");
  auto again = applock_arm(*holder_, "other", {kA, kB, kC});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, MailErrorKind::PolicyViolation);
  EXPECT_EQ(again.error().message, "The app lock is already on.");
  EXPECT_EQ(again.error().diagnostic, "applock.already_armed");
  EXPECT_EQ(file_lock(), before);
  EXPECT_EQ(fake_.backend->get(pgp_keychain_account(kC)), "later passphrase");
  EXPECT_TRUE(is_unlocked(*holder_));

  applock_lock(*holder_);
  EXPECT_EQ(applock_disarm(*holder_).error().code, MailErrorKind::VaultLocked);

  // A file with a PIN envelope but none for the recovery code.
  StoredLock without_recovery = before;
  // Each variant starts again from the untouched copy in before. It is saved directly to the file,
  // so a new holder has to be made to pick it up.
  without_recovery.recovery.reset();
  ASSERT_TRUE(save_stored_lock(lock_path(), without_recovery));
  holder_ = make_holder();
  // A missing envelope is reported as not armed, even though the PIN still opens the same lock;
  // wrong_factor is kept for an envelope that exists and does not open.
  EXPECT_EQ(applock_unlock(*holder_, UnlockFactor::Recovery, "x").error().diagnostic, "applock.not_armed");
  ASSERT_TRUE(applock_unlock(*holder_, UnlockFactor::Pin, "1234"));

  // An envelope without KDF parameters reads but never opens.
  StoredLock without_kdf = before;
  without_kdf.pin->kdf.reset();
  ASSERT_TRUE(save_stored_lock(lock_path(), without_kdf));
  holder_ = make_holder();
  EXPECT_EQ(applock_unlock(*holder_, UnlockFactor::Pin, "1234").error().diagnostic, "applock.wrong_factor");

  // No recovery display stored.
  StoredLock without_display = before;
  without_display.recovery_display.reset();
  ASSERT_TRUE(save_stored_lock(lock_path(), without_display));
  holder_ = make_holder();
  ASSERT_TRUE(applock_unlock(*holder_, UnlockFactor::Pin, "1234"));
  EXPECT_EQ(applock_recovery_code(*holder_).error().diagnostic, "applock.no_recovery_display");
}

TEST_F(AppLockTest, ArmFailuresKeepThePassphrasesInTheKeychain) {
  block_saves();
  auto failed = applock_arm(*holder_, "1234", {kA, kB});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().diagnostic, "applock.write_failed");
  EXPECT_EQ(applock_status(*holder_), (AppLockStatus{false, true}));
  // The passphrase must still be here because deletion from the keychain may only follow a
  // successful save. The other order would lose it whenever the write failed.
  EXPECT_EQ(fake_.backend->get(pgp_keychain_account(kA)), "passphrase of a");
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
  unblock_saves();

  // Deletions that fail after the save leave the old copies beside the sealed ones.
  fake_.backend->fail_remove(true);
  arm();
  EXPECT_EQ(fake_.backend->get(pgp_keychain_account(kA)), "passphrase of a");
  EXPECT_EQ(file_lock().sealed_pgp.size(), 2u);

  // An unreadable keychain entry is skipped, not fatal.
  TempDir other;
  // A separate keychain and directory, because fake_ still refuses removals and its lock is
  // already armed.
  FakeKeychain failing;
  failing.backend->fail_find(true);
  auto holder = *load_app_lock(other.path(), failing.keychain);
  holder->set_kdf_params_for_testing(fast_params());
  ASSERT_TRUE(applock_arm(*holder, "1234", {kA}));
  // Arming succeeds with nothing sealed, so one unreadable entry does not keep the user from
  // turning the lock on.
  EXPECT_TRUE(load_stored_lock(other.path() / "applock.json")->sealed_pgp.empty());
}

TEST_F(AppLockTest, DisarmWritesThePassphrasesBackBeforeTheLockIsCleared) {
  arm();
  ASSERT_TRUE(applock_disarm(*holder_));
  EXPECT_EQ(applock_status(*holder_), (AppLockStatus{false, true}));
  EXPECT_EQ(file_lock(), empty_stored_lock());
  EXPECT_EQ(fake_.backend->get(pgp_keychain_account(kA)), "passphrase of a");
  EXPECT_EQ(fake_.backend->get(pgp_keychain_account(kB)), "passphrase of b");
  // The same read function works with the lock off, although the file no longer holds a sealed
  // passphrase, so callers need not ask for the state first.
  EXPECT_EQ(read_sealed_pgp_passphrase(*holder_, kA)->view(), "passphrase of a");
}

TEST_F(AppLockTest, DisarmFailuresLeaveTheLockArmedWithEveryPassphrase) {
  arm();
  const StoredLock armed = file_lock();

  // The second keychain write fails: nothing is lost, the lock stays on.
  fake_.backend->fail_store_after(1);
  auto keychain_failed = applock_disarm(*holder_);
  ASSERT_FALSE(keychain_failed);
  EXPECT_EQ(keychain_failed.error().diagnostic, "credentials.keyring_set_failed");
  EXPECT_EQ(applock_status(*holder_), (AppLockStatus{true, true}));
  EXPECT_EQ(file_lock(), armed);
  EXPECT_EQ(read_sealed_pgp_passphrase(*holder_, kB)->view(), "passphrase of b");
  fake_.backend->fail_store_after(-1);

  // The save fails after the keychain writes: armed and unlocked, both copies kept.
  block_saves();
  auto save_failed = applock_disarm(*holder_);
  ASSERT_FALSE(save_failed);
  EXPECT_EQ(save_failed.error().diagnostic, "applock.write_failed");
  EXPECT_EQ(applock_status(*holder_), (AppLockStatus{true, true}));
  EXPECT_EQ(file_lock(), armed);
  unblock_saves();

  // A retry has to succeed over the keychain copies that the two failed attempts left behind.
  ASSERT_TRUE(applock_disarm(*holder_));
  EXPECT_EQ(read_sealed_pgp_passphrase(*holder_, kA)->view(), "passphrase of a");
}

TEST_F(AppLockTest, SealedPassphrasesForNewIdentities) {
  // The value says whether the lock took the passphrase. False is not an error: the lock is off,
  // nothing was sealed, and no lock file is created.
  EXPECT_EQ(store_sealed_pgp_passphrase(*holder_, kC, "new").value(), false);
  EXPECT_FALSE(std::filesystem::exists(lock_path()));

  arm();
  ASSERT_EQ(store_sealed_pgp_passphrase(*holder_, kC, "new one").value(), true);
  EXPECT_TRUE(file_lock().sealed_pgp.contains(kC));
  EXPECT_EQ(read_sealed_pgp_passphrase(*holder_, kC)->view(), "new one");

  block_saves();
  EXPECT_EQ(store_sealed_pgp_passphrase(*holder_, kC, "newer").error().diagnostic, "applock.write_failed");
  // The holder must not keep a passphrase that never reached the disk, or it would give out
  // "newer" now and "new one" after a restart.
  EXPECT_EQ(read_sealed_pgp_passphrase(*holder_, kC)->view(), "new one");
  unblock_saves();

  applock_lock(*holder_);
  EXPECT_EQ(store_sealed_pgp_passphrase(*holder_, kC, "x").error().code, MailErrorKind::VaultLocked);

  // A sealed passphrase moved to another account does not open.
  const auto vault_key = ::larkspine::crypto::SecretKey::random();
  // Uses the sealing functions directly with a random key. The key is the same for both opens and
  // only the account id differs, so the failure shows that the id is bound into the sealed data.
  auto sealed = seal_pgp_passphrase(vault_key.view(), kA, "pass");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(open_pgp_passphrase(vault_key.view(), kA, *sealed)->view(), "pass");
  log::CaptureForTesting capture;
  EXPECT_EQ(open_pgp_passphrase(vault_key.view(), kB, *sealed).error().diagnostic, "applock.crypto_failed");
  EXPECT_TRUE(capture.find("applock.crypto_failed"));
}

TEST_F(AppLockTest, ResetForgetsTheIdentitiesWhosePassphrasesWereSealed) {
  // Never armed: writes the empty lock, forgets nothing.
  auto nothing = applock_reset(*holder_, *key_store_);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(file_lock(), empty_stored_lock());

  for (const std::string& id : {kA, kB, kC}) {
    // Appending the creation entry also gives the account a record in the key store, which is what
    // the later account counts rely on.
    ASSERT_TRUE(append_pgp_audit(*key_store_, id, AuditAction::IdentityCreated, {id, "key", {}}));
  }
  arm();
  applock_lock(*holder_);

  block_saves();
  // The empty lock has to be saved before any account is forgotten. When that save fails, the lock
  // stays armed and locked and all three accounts remain.
  EXPECT_EQ(applock_reset(*holder_, *key_store_).error().diagnostic, "applock.write_failed");
  EXPECT_EQ(applock_status(*holder_), (AppLockStatus{true, false}));
  EXPECT_EQ(key_store_->snapshot().accounts.size(), 3u);
  unblock_saves();

  auto forgotten = applock_reset(*holder_, *key_store_);
  ASSERT_TRUE(forgotten);
  // Only accounts with a sealed passphrase are forgotten, since the reset makes those unreadable.
  // The third had none and keeps its record.
  EXPECT_EQ(*forgotten, (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(applock_status(*holder_), (AppLockStatus{false, true}));
  EXPECT_EQ(file_lock(), empty_stored_lock());
  const PersistedPgpStore store = *parse_stored_pgp_file(testing::read_text_file(temp_.path() / "pgp.json"));
  ASSERT_EQ(store.accounts.size(), 1u);
  EXPECT_EQ(store.accounts[0].account_id, kC);
  // Three creation entries plus two removals. Index 3 is the first account's removal and index 4
  // the second's.
  ASSERT_EQ(store.audit.size(), 5u);
  EXPECT_EQ(store.audit[3].action, AuditAction::AccountRemoved);
  EXPECT_EQ(store.audit[4].account_id, kB);
}

// Once the empty lock is saved the lock stays off, even when forgetting the
// identities fails; those not yet forgotten keep their records.
TEST_F(AppLockTest, ResetWhoseForgettingFailsStillLeavesTheLockOff) {
  for (const std::string& id : {kA, kB}) {
    ASSERT_TRUE(append_pgp_audit(*key_store_, id, AuditAction::IdentityCreated, {id, "key", {}}));
  }
  arm();
  // Blocks saves of pgp.json only. The lock uses another temporary name, so its own save still
  // goes through and the failure falls between the two steps.
  std::filesystem::create_directory(temp_.path() / "pgp.json.tmp");
  auto failed = applock_reset(*holder_, *key_store_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().diagnostic, "pgp.write_failed");
  EXPECT_EQ(applock_status(*holder_), (AppLockStatus{false, true}));
  EXPECT_EQ(file_lock(), empty_stored_lock());
  EXPECT_TRUE(key_store_->has_account(kA) && key_store_->has_account(kB));
}

TEST_F(AppLockTest, ForgetAccountSecretsWorksWhileLockedAndAuditsEveryTime) {
  ASSERT_TRUE(append_pgp_audit(*key_store_, kA, AuditAction::IdentityCreated, {kA, "key", {}}));
  arm();
  applock_lock(*holder_);
  // Put back after arming, which had removed the original, to show that forgetting clears the
  // keychain as well as the sealed copy.
  fake_.backend->put(pgp_keychain_account(kA), "stale copy");

  // A pgp.json save failure changes nothing.
  std::filesystem::create_directory(temp_.path() / "pgp.json.tmp");
  // pgp.json is saved first, and nothing else may change until that works. Otherwise an account
  // could remain on record with its passphrase already gone.
  EXPECT_EQ(forget_account_secrets(*key_store_, kA).error().diagnostic, "pgp.write_failed");
  EXPECT_TRUE(key_store_->has_account(kA));
  EXPECT_TRUE(file_lock().sealed_pgp.contains(kA));
  EXPECT_EQ(fake_.backend->get(pgp_keychain_account(kA)), "stale copy");
  std::filesystem::remove(temp_.path() / "pgp.json.tmp");

  ASSERT_TRUE(forget_account_secrets(*key_store_, kA));
  EXPECT_FALSE(key_store_->has_account(kA));
  EXPECT_FALSE(file_lock().sealed_pgp.contains(kA));
  EXPECT_TRUE(file_lock().sealed_pgp.contains(kB));
  EXPECT_EQ(fake_.backend->get(pgp_keychain_account(kA)), std::nullopt);

  // An account without any record still gets its audit entry.
  ASSERT_TRUE(forget_account_secrets(*key_store_, kC));
  const auto audit = key_store_->snapshot().audit;
  // One creation, then one removal for each of the two forgotten accounts. The attempt that failed
  // above must not have left an entry.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[2].account_id, kC);
  EXPECT_EQ(audit[2].action, AuditAction::AccountRemoved);

  // The lock's save fails after pgp.json was saved: the key store and the
  // keychain have let go, the sealed passphrase is still in the lock.
  ASSERT_TRUE(append_pgp_audit(*key_store_, kB, AuditAction::IdentityCreated, {kB, "key", {}}));
  fake_.backend->put(pgp_keychain_account(kB), "stale copy");
  block_saves();
  // The error reports an unfinished job and not an undone one: the earlier steps stay done, and
  // only the sealed copy in the lock file remains.
  EXPECT_EQ(forget_account_secrets(*key_store_, kB).error().diagnostic, "applock.write_failed");
  EXPECT_FALSE(key_store_->has_account(kB));
  EXPECT_EQ(fake_.backend->get(pgp_keychain_account(kB)), std::nullopt);
  EXPECT_TRUE(file_lock().sealed_pgp.contains(kB));
}

// The real Argon2id parameters (128 MiB, 3 passes, 4 lanes): one arm and one unlock.
TEST(AppLockRealParameters, ArmWritesTheLockParametersAndThePinOpensIt) {
  TempDir temp;
  FakeKeychain fake;
  // Loaded directly and not through the fixture, so no test parameters replace the defaults.
  auto holder = *load_app_lock(temp.path(), fake.keychain);
  // An empty account list is allowed: the lock can be turned on before there is any passphrase to
  // protect.
  ASSERT_TRUE(applock_arm(*holder, "123456", {}));
  const StoredLock stored = *load_stored_lock(temp.path() / "applock.json");
  for (const auto* envelope : {&*stored.pin, &*stored.recovery}) {
    ASSERT_TRUE(envelope->kdf);
    // Memory is counted in KiB, so 131072 is 128 MiB. The parameters are stored in each envelope,
    // and one without them does not open.
    EXPECT_EQ(*envelope->kdf, (::larkspine::crypto::KdfParams{"argon2id", 1, 131072, 3, 4}));
    EXPECT_EQ(envelope->salt.size(), 32u);
  }
  EXPECT_EQ(stored.pin->envelope_type, ::larkspine::crypto::EnvelopeKind::Passphrase);
  EXPECT_EQ(stored.recovery->envelope_type, ::larkspine::crypto::EnvelopeKind::Recovery);
  applock_lock(*holder);
  ASSERT_TRUE(applock_unlock(*holder, UnlockFactor::Pin, "123456"));
}

}  // namespace
}  // namespace larkspine::mail::desktop
