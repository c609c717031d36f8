// Account records, the folder-name rules and the legacy account import,
// against the real SQLCipher file in a temporary directory.

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include "wire/mailboxes.hpp"
#include <larkspine/mail/store/accounts.hpp>
#include <larkspine/mail/store/db.hpp>

#include <support/fake_keychain.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "imap_ops/folders.hpp"

namespace larkspine::mail::desktop {
namespace {

// Covers the path an account takes from text to stored record. The first tests feed fixed inputs
// to id parsing, the login name, the warning about a moved IMAP host and the Trash and Archive
// lookups, with no database involved. The import tests then write JSON files into a temporary data
// directory, run the import on a real store there, and check both what was stored and whether the
// files are still present: success deletes them, failure leaves them for another start. The last
// test reaches the same import through build_app_state, where a failed import must fail the whole
// start.
TEST(AccountRecords, EveryUuidFormParsesToTheSameId) {
  const std::string canonical = "8c0e1f4e-0b6a-4d5e-9f1a-2b3c4d5e6f70";
  for (const char* text : {"8C0E1F4E-0B6A-4D5E-9F1A-2B3C4D5E6F70", "8c0e1f4e0b6a4d5e9f1a2b3c4d5e6f70",
                           "{8c0e1f4e-0b6a-4d5e-9f1a-2b3c4d5e6f70}", "urn:uuid:8c0e1f4e-0b6a-4d5e-9f1a-2b3c4d5e6f70"}) {
    auto id = parse_account_id(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(id->to_string(), canonical) << text;
  }
  // The last text has the right length and dashes but ends in "g", so checking the shape alone
  // would let it through. Empty, short and non-hex input share one message and one diagnostic.
  for (const char* text : {"", "word", "8c0e1f4e-0b6a-4d5e-9f1a-2b3c4d5e6f7g"}) {
    auto refused = parse_account_id(text);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().message, "This account no longer exists.");
    EXPECT_EQ(refused.error().diagnostic, "accounts.bad_id");
  }
}

TEST(AccountRecords, LoginUserNameIsTheAddressOnlyWhenBlank) {
  AccountSetupInput input;
  input.email_address = "Ada@Example.org";
  // Blank means whitespace only, and that includes the ideographic space U+3000. A name with other
  // characters comes back untouched: " ada " keeps its spaces, since trimming is used only to
  // decide, not to change the login. The address keeps its capitals too.
  for (const auto& [username, expected] : std::vector<std::pair<std::string, std::string>>{
           {"", "Ada@Example.org"}, {"   ", "Ada@Example.org"}, {"\u3000\t", "Ada@Example.org"}, {" ada ", " ada "}}) {
    input.username = username;
    EXPECT_EQ(login_user_name(input), expected) << "[" << username << "]";
  }
}

TEST(AccountRecords, DriftWarningFollowsTheImapHostOnly) {
  const MailError original = with_diagnostic(new_mail_error(MailErrorKind::ImapUnavailable), "imap.connect.failed");
  auto account = [](std::string address, std::string host) {
    Account view;
    view.email_address = std::move(address);
    view.imap.host = std::move(host);
    view.imap.port = 143;
    view.imap.tls = TlsMode::StartTlsRequired;
    return view;
  };
  // Same host (other port and TLS mode), or no preset: unchanged.
  EXPECT_EQ(provider_drift_warning(account("a@gmail.com", "imap.gmail.com"), original), original);
  EXPECT_EQ(provider_drift_warning(account("a@no-preset.example", "imap.other.example"), original), original);

  // The stored host differs from the preset only in case, and that already counts as a move: the
  // comparison is exact, and the warning quotes the stored spelling.
  const MailError moved = provider_drift_warning(account("a@gmail.com", "IMAP.gmail.com"), original);
  EXPECT_EQ(moved.message,
            "This account is still set to IMAP.gmail.com, but the domain now uses imap.gmail.com. Remove the "
            "account and add it again with the current server settings.");
  // Putting the original text back lets the whole-struct comparison cover the remaining fields, so
  // the kind and the diagnostic must survive the new message.
  MailError rest = moved;
  rest.message = original.message;
  EXPECT_EQ(rest, original) << "only the message changes";

  // A long host is cut on a character boundary within 256 bytes.
  // "This account is still set to " is 29 bytes: the "é" straddles byte 256.
  const MailError cut =
      provider_drift_warning(account("a@gmail.com", std::string(226, 'h') + "é" + std::string(40, 'x')), original);
  // 29 + 226 = 255 bytes fit; the two bytes of "é" would be numbers 256 and 257, so the cut falls
  // back to 255. The three-byte "…" then gives 258, within the bound of 256 + 3 = 259 checked
  // below.
  EXPECT_EQ(cut.message, "This account is still set to " + std::string(226, 'h') + "…");
  EXPECT_LE(cut.message.size(), 259u);
  // JSON strings must be valid UTF-8, so half an "é" left at the cut would make this write fail.
  EXPECT_TRUE(json::write_compact(json::Json(cut.message)).has_value()) << "no character is split";
}

// The default use, Custom, stands for a folder without a special-use flag, which leaves the
// lookups nothing but the name to go by.
imap::ImapListEntry listed(std::string name, SpecialUse use = SpecialUse::Custom) {
  return imap::ImapListEntry{std::move(name), {}, '/', use};
}

TEST(FolderRules, TrashAndArchiveLookups) {
  using L = std::vector<imap::ImapListEntry>;
  struct Case {
    L listing;
    std::optional<std::string> trash;
    std::optional<std::string> archive;
  };
  // A flagged folder wins over a well-known name even when the name is listed first: "Bin" beats
  // "Trash". Without a flag the whole name is compared, ignoring case, so "INBOX/Trash" and
  // "Archives" find nothing, while "DELETED ITEMS" is returned in the server's own spelling.
  const Case cases[] = {
      {L{listed("Trash"), listed("Bin", SpecialUse::Trash)}, "Bin", std::nullopt},
      {L{listed("Deleted Items"), listed("Trash")}, "Deleted Items", std::nullopt},
      {L{listed("INBOX/Trash")}, std::nullopt, std::nullopt},
      {L{listed("DELETED ITEMS")}, "DELETED ITEMS", std::nullopt},
      {L{listed("ARCHIVE")}, std::nullopt, "ARCHIVE"},
      {L{listed("Archives")}, std::nullopt, std::nullopt},
      {L{listed("archive"), listed("Old", SpecialUse::Archive)}, std::nullopt, "Old"},
  };
  // Both lookups run on each listing, so a Trash case also proves that no Archive is found, and
  // the other way round. The failure label uses front(), so a listing must not be empty.
  for (const auto& c : cases) {
    EXPECT_EQ(trash_mailbox_name(c.listing), c.trash) << c.listing.front().name;
    EXPECT_EQ(archive_mailbox_name(c.listing), c.archive) << c.listing.front().name;
  }
  // A folder without a hierarchy delimiter is written as null rather than leaving the key out. The
  // comparison is on text, so key order matters as well.
  EXPECT_EQ(
      mailbox_entries_to_json({mailbox_list_entry(listed("INBOX", SpecialUse::Inbox)),
                               mailbox_list_entry(imap::ImapListEntry{"Flat", {}, std::nullopt, SpecialUse::Custom})}),
      R"([{"name":"INBOX","special_use":"Inbox","delimiter":"/"},{"name":"Flat","special_use":"Custom","delimiter":null}])");
}

// ---- the legacy import ----

constexpr const char* kAda = "8c0e1f4e-0b6a-4d5e-9f1a-2b3c4d5e6f70";

// The arguments are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes. The defaults form a valid entry; a test overrides only the value it is about.
std::string legacy_entry(std::string id, std::string host = "imap.example.org", std::string address = "ada@example.org",
                         std::string display = "Ada") {
  return R"({"id":")" + id + R"(","display_name":")" + display + R"(","email_address":")" + address +
         R"(","imap_host":")" + host +
         R"(","imap_port":993,"imap_tls":"implicit","smtp_host":"smtp.example.org","smtp_port":465,"smtp_tls":"implicit","username":"ada"})";
}

// Gives each test its own directory, key and empty store. The store is declared last, so it is
// destroyed before the key and the directory it was made from.
class LegacyFileImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::open_database(dir_.path(), key_.view());
    ASSERT_TRUE(db.has_value()) << format_mail_error(db.error());
    accounts_ = store::new_accounts_store(*db, key_.view());
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // import reads it. Writing the same name again replaces the old content.
  void write(std::string_view name, const std::string& text) { std::ofstream(dir_.path() / name) << text; }
  bool exists(std::string_view name) { return std::filesystem::exists(dir_.path() / name); }
  Result<void> import() { return import_legacy_accounts(accounts_, dir_.path(), 1700000000); }
  std::size_t stored() { return store::list_accounts(accounts_)->size(); }

  testing::TempDir dir_;
  crypto::SecretKey key_ = crypto::SecretKey::random();
  store::AccountsStore accounts_;
};

TEST_F(LegacyFileImportTest, MergesBothFilesThenDeletesThem) {
  EXPECT_TRUE(import().has_value()) << "no file: nothing to do";

  // An empty array is a valid file: it adds no account and is still deleted.
  write(kLegacyAccountsFile, "[]");
  ASSERT_TRUE(import().has_value());
  EXPECT_FALSE(exists(kLegacyAccountsFile));
  EXPECT_EQ(stored(), 0u);

  const std::string upper = "8C0E1F4E-0B6A-4D5E-9F1A-2B3C4D5E6F70";
  // Both files hold the same entry, which must end up as one record. The space before the array
  // and the newline after it are accepted.
  write(kLegacyAccountsFile, " [" + legacy_entry(upper) + "]\n");
  write(kLegacyImportedAccountsFile, "[" + legacy_entry(upper) + "]");
  ASSERT_TRUE(import().has_value());
  EXPECT_FALSE(exists(kLegacyAccountsFile));
  EXPECT_FALSE(exists(kLegacyImportedAccountsFile));
  auto listed = store::list_accounts(accounts_);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id.to_string(), kAda);
  EXPECT_EQ(listed->front().credential_reference, upper) << "the keychain entry keeps the file's id text";
  EXPECT_EQ(listed->front().created_at, 1700000000);

  // The same account again (a start that died before deleting the files):
  // compared, not inserted twice, files deleted.
  write(kLegacyAccountsFile, "[" + legacy_entry(kAda) + "]");
  // The file now spells the id in lower case while the stored credential reference is in upper
  // case. The import still succeeds, so that difference does not count as a mismatch.
  ASSERT_TRUE(import().has_value());
  EXPECT_EQ(stored(), 1u);
  EXPECT_FALSE(exists(kLegacyAccountsFile));
}

TEST_F(LegacyFileImportTest, FailuresKeepTheFiles) {
  struct Case {
    const char* what;
    std::string accounts_json;
    std::string imported_json;  // empty: no such file
    const char* diagnostic;
  };
  const std::string other = "5f0e1f4e-0b6a-4d5e-9f1a-2b3c4d5e6f70";
  // The TLS and port entries also carry the id "x", yet they report a parse failure, so parsing
  // comes before the id check. In the address case the first entry is good and only the second is
  // bad; nothing may be stored, which shows that entries go in together or not at all.
  const Case cases[] = {
      {"same id, other host", "[" + legacy_entry(kAda) + "]", "[" + legacy_entry(kAda, "imap.other.org") + "]",
       "accounts.legacy_conflict"},
      {"unknown TLS name",
       R"([{"id":"x","display_name":"","email_address":"a@b","imap_host":"h","imap_port":993,"imap_tls":"tls","smtp_host":"h","smtp_port":465,"smtp_tls":"implicit","username":""}])",
       "", "accounts.legacy_parse_failed"},
      {"port 70000",
       R"([{"id":"x","display_name":"","email_address":"a@b","imap_host":"h","imap_port":70000,"imap_tls":"implicit","smtp_host":"h","smtp_port":465,"smtp_tls":"implicit","username":""}])",
       "", "accounts.legacy_parse_failed"},
      {"not an array", "{}", "", "accounts.legacy_parse_failed"},
      {"two values", "[] []", "", "accounts.legacy_parse_failed"},
      {"address without @", "[" + legacy_entry(other) + "," + legacy_entry(kAda, "h", "ada.example.org") + "]", "",
       "store.accounts.legacy_bad_address"},
      {"bad id", "[" + legacy_entry("not-a-uuid") + "]", "", "store.accounts.legacy_bad_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(kLegacyAccountsFile, c.accounts_json);
    if (!c.imported_json.empty()) write(kLegacyImportedAccountsFile, c.imported_json);
    auto failed = import();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, MailErrorKind::StorageFailure);
    EXPECT_EQ(failed.error().diagnostic, c.diagnostic);
    EXPECT_TRUE(exists(kLegacyAccountsFile));
    EXPECT_EQ(exists(kLegacyImportedAccountsFile), !c.imported_json.empty());
    EXPECT_EQ(stored(), 0u);
    // The accounts file is overwritten by the next case, but this one is written only when a case
    // has text for it, so a leftover would leak into later cases. Removing a file that does not
    // exist is no error.
    std::filesystem::remove(dir_.path() / kLegacyImportedAccountsFile);
  }
}

TEST_F(LegacyFileImportTest, StoredAccountThatDiffersFailsTheReadBack) {
  write(kLegacyAccountsFile, "[" + legacy_entry(kAda) + "]");
  ASSERT_TRUE(import().has_value());
  // Only the display name differs from the stored record. The import must neither overwrite the
  // record nor drop the file, so it fails and keeps the file.
  write(kLegacyAccountsFile, "[" + legacy_entry(kAda, "imap.example.org", "ada@example.org", "Ada L.") + "]");
  auto failed = import();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().diagnostic, "accounts.legacy_readback_mismatch");
  EXPECT_TRUE(exists(kLegacyAccountsFile));
}

TEST(LegacyImportAtStartUp, RunsRightAfterTheAccountsHandleAndEndsStartUpOnFailure) {
  testing::TempDir dir;
  auto backend = std::make_shared<testing::FakeKeychainBackend>();
  auto keychain = std::make_shared<Keychain>(backend);
  std::ofstream(dir.path() / kLegacyAccountsFile) << "[" + legacy_entry(kAda) + "]";
  auto state = state::build_app_state(dir.path(), keychain);
  ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
  EXPECT_EQ(store::list_accounts((*state)->accounts)->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kLegacyAccountsFile));

  // The next start, once this one has ended (one instance per data directory).
  state->reset();
  // The account is already stored from the first start, but an unreadable file still ends the
  // start instead of being skipped.
  std::ofstream(dir.path() / kLegacyAccountsFile) << "not json";
  auto failed = state::build_app_state(dir.path(), keychain);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().diagnostic, "accounts.legacy_parse_failed");
}

}  // namespace
}  // namespace larkspine::mail::desktop
