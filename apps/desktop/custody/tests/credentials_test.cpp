#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/credentials.hpp>

#include <larkspine/crypto/key_envelope.hpp>

#include "support/fake_keychain.hpp"

#include <gtest/gtest.h>

namespace larkspine::mail::desktop {
namespace {

using testing::FakeKeychain;

const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(DecodeDbMasterKey, AcceptsCaseAndSurroundingWhiteSpaceRefusesTheRest) {
  struct Case {
    std::string stored;
    std::optional<std::string> diagnostic;  // nullopt: decodes to kHex's bytes
  };
  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {kHex, std::nullopt},
      {" \t" + upper + "\n", std::nullopt},
      {"\u00a0" + kHex + "\u3000", std::nullopt},  // Unicode white space is trimmed too
      {kHex.substr(0, 62), "credentials.db_master_wrong_length"},
      {kHex + "00", "credentials.db_master_wrong_length"},
      {kHex.substr(0, 63), "credentials.db_master_malformed"},
      {kHex.substr(0, 62) + "g0", "credentials.db_master_malformed"},
      {kHex.substr(0, 32) + " " + kHex.substr(32), "credentials.db_master_malformed"},
      {"", "credentials.db_master_wrong_length"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_db_master_key(SecretText(c.stored));
    if (!c.diagnostic) {
      ASSERT_TRUE(decoded) << c.stored;
      EXPECT_EQ(decoded->view()[1], 0x11);
      EXPECT_EQ(decoded->view()[31], 0xff);
      continue;
    }
    ASSERT_FALSE(decoded) << c.stored;
    EXPECT_EQ(decoded.error().code, MailErrorKind::StorageFailure);
    EXPECT_EQ(decoded.error().diagnostic, c.diagnostic) << c.stored;
    if (c.diagnostic == "credentials.db_master_malformed") {
      EXPECT_EQ(decoded.error().message,
                "The stored database key is malformed. Nothing was changed \u2014 a regenerated key would make the "
                "existing mail database unreadable.");
    }
  }
}

TEST(DbMasterKeyStartup, UndecodableStoredKeyIsNeverReplaced) {
  FakeKeychain fake;
  fake.backend->put("db:master", kHex.substr(0, 62));
  auto key = load_or_create_db_master_key(*fake.keychain);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().diagnostic, "credentials.db_master_wrong_length");
  EXPECT_EQ(key.error().message, "The stored database key has the wrong length. Nothing was changed.");
  EXPECT_EQ(fake.backend->get("db:master"), kHex.substr(0, 62));
  EXPECT_EQ(fake.backend->store_calls(), 0);
}

TEST(DbMasterKeyStartup, CreatesAndVerifiesANewKeyWithoutLoggingIt) {
  FakeKeychain fake;
  log::CaptureForTesting capture;
  auto key = load_or_create_db_master_key(*fake.keychain);
  ASSERT_TRUE(key);
  const auto stored = fake.backend->get("db:master");
  ASSERT_TRUE(stored);
  auto decoded = decode_db_master_key(SecretText(*stored));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(::larkspine::crypto::ct_eq_32(decoded->view(), key->view()));
  EXPECT_FALSE(capture.contains_text(*stored));
}

TEST(DbMasterKeyStartup, FailedVerificationRollsTheNewEntryBack) {
  struct Case {
    const char* name;
    void (*inject)(testing::FakeKeychainBackend&);
    std::string diagnostic;
    std::string message;
  };
  const Case cases[] = {
      {"store persists nothing", [](testing::FakeKeychainBackend& b) { b.drop_stores(true); },
       "credentials.db_master_verify_read_failed", "The database key could not be read back after storing it."},
      {"read-back differs",
       [](testing::FakeKeychainBackend& b) {
         b.tamper_stores([](std::string s) {
           s[0] = s[0] == '0' ? '1' : '0';
           return s;
         });
       },
       "credentials.db_master_verify_failed", "The database key could not be verified after storing it."},
      {"read-back undecodable",
       [](testing::FakeKeychainBackend& b) { b.tamper_stores([](std::string s) { return s + "zz"; }); },
       "credentials.db_master_malformed", ""},
  };
  for (const Case& c : cases) {
    FakeKeychain fake;
    c.inject(*fake.backend);
    auto key = load_or_create_db_master_key(*fake.keychain);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().diagnostic, c.diagnostic) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(key.error().message, c.message) << c.name;
    }
    EXPECT_EQ(fake.backend->get("db:master"), std::nullopt) << c.name;
  }
}

TEST(DbMasterKeyStartup, RollbackFailuresReportTheirOwnError) {
  {
    FakeKeychain fake;
    fake.backend->tamper_stores([](std::string s) { return std::string(64, s[0] == 'f' ? 'e' : 'f'); });
    fake.backend->fail_remove(true);
    auto key = load_or_create_db_master_key(*fake.keychain);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().diagnostic, "credentials.db_master_rollback_delete_failed");
    EXPECT_EQ(key.error().message, "The newly stored database key could not be removed safely.");
  }
  {
    // The store fails outright: nothing to roll back.
    FakeKeychain fake;
    fake.backend->fail_store(true);
    auto key = load_or_create_db_master_key(*fake.keychain);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().diagnostic, "credentials.keyring_set_failed");
  }
  {
    FakeKeychain fake;
    fake.backend->fail_find(true);
    auto key = load_or_create_db_master_key(*fake.keychain);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().diagnostic, "credentials.db_master_get_failed");
    EXPECT_EQ(fake.backend->store_calls(), 0);
  }
}

TEST(Keychain, MissingEntriesAndRefusedNames) {
  FakeKeychain fake;
  for (const std::string& name : {std::string("3f2c7a9e-0000-4000-8000-000000000001"), pgp_keychain_account("x")}) {
    auto missing = read_account_secret(*fake.keychain, name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, MailErrorKind::AccountConfigurationInvalid);
    EXPECT_EQ(missing.error().message, "No saved password for this account. Remove and re-add it.");
    EXPECT_EQ(missing.error().diagnostic, "credentials.no_entry");
  }
  auto refused = set_keychain_secret(*fake.keychain, "", "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "credentials.keyring_entry_failed");

  fake.backend->fail_find(true);
  log::CaptureForTesting capture;
  auto failed = read_account_secret(*fake.keychain, "acct");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, MailErrorKind::StorageFailure);
  EXPECT_EQ(failed.error().diagnostic, "credentials.keyring_get_failed");
  const auto event = capture.find("credentials.keyring_get_failed");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, log::Level::Error);
  EXPECT_EQ(event->field("error"), "injected find failure");
}

}  // namespace
}  // namespace larkspine::mail::desktop
