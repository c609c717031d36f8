/*
 * Exercises the on-disk form of the PGP key store from text parsing up to committed files. The
 * format tests feed strings to parse_stored_pgp_file and compare the result, or write a store with
 * pgp_store_to_text and read it back. The load and commit tests work in a fresh temporary
 * directory: load_pgp_store opens it, append_pgp_audit changes an account and adds an audit entry,
 * and snapshot is then held against pgp.json. Their shared rule is that memory and file move
 * together, so a failed commit must leave both as they were.
 */
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/pgp_store.hpp>

#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace larkspine::mail::desktop {
namespace {

using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

const std::filesystem::path kGolden = std::filesystem::path(LARKSPINE_TEST_DATA_DIR) / "pgp.json";

// Masking with 0777 drops the file type bits, so a private directory compares equal to 0700 and a
// private file to 0600.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Builds an account with no peers. The key text is arbitrary, as these tests only store and
// compare it, and a caller passes its own key when two versions of one account must be told apart.
PersistedPgpAccount account(std::string id, std::string key = "armoured") {
  return PersistedPgpAccount{std::move(id), std::move(key), {}};
}

// Comparing the rewritten text with the input pins field order, indentation and escaping as well
// as values. A deliberate format change therefore needs a new golden file.
TEST(PgpStoreFormat, GoldenFileRoundTripsByteForByte) {
  const std::string golden = read_text_file(kGolden);
  auto store = parse_stored_pgp_file(golden);
  ASSERT_TRUE(store) << store.error();
  // This has to stop the test on a mismatch, because the lines below index into the accounts.
  ASSERT_EQ(store->accounts.size(), 2u);
  // A non-ASCII address and, below, a negative first_seen show that UTF-8 text and signed times
  // survive parsing.
  EXPECT_EQ(store->accounts[0].peers[1].address, "björn@example.net");
  EXPECT_EQ(store->accounts[0].peers[1].first_seen, -5);
  EXPECT_EQ(store->accounts[0].peers[1].trust, PeerTrust::KeyChanged);
  EXPECT_EQ(store->audit.back().action, AuditAction::AccountRemoved);
  auto text = pgp_store_to_text(*store);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden);
}

// The loop ends one byte short of the whole file, so even the last byte must matter. A trailing
// newline in the golden file would break this test: the prefix lacking only that newline is still
// a complete document, and would parse.
TEST(PgpStoreFormat, TruncatedFileIsRefusedAtEveryByte) {
  const std::string golden = read_text_file(kGolden);
  for (std::size_t length = 0; length < golden.size(); ++length) {
    ASSERT_FALSE(parse_stored_pgp_file(golden.substr(0, length))) << "prefix of " << length << " bytes";
  }
}

TEST(PgpStoreFormat, LenientInputForms) {
  const std::string peer_object =
      R"({"address":"a@b","public_key":"k","trust":"Trusted","source":"wkd","first_seen":1,"prefer_encrypt":"mutual"})";
  // The defaults describe an input that leaves fields out: version 1 and no accounts. A row spells
  // out only what differs.
  struct Case {
    std::string text;
    bool ok;
    std::uint8_t version = 1;
    std::size_t accounts = 0;
  };
  // Accepted forms are an object with optional fields, a bare array of accounts, and a positional
  // array of version, accounts and audit. So [3, [["id","k",[]]], []] gives version 3 with one
  // account, while a fourth element is refused. Unknown keys are ignored, but repeated ones are
  // not. The numeric rows sit just past a limit: 256 exceeds the 8-bit version,
  // 9223372036854775808 is one more than a signed 64-bit time can hold, and 1.0 does not count as
  // an integer.
  const Case cases[] = {
      {"{}", true},
      {"  {\"version\": 7}\n", true, 7},
      {"[]", true},
      {R"([[ "id1", "k", [] ], {"account_id":"id2","encrypted_secret_key":"k","peers":[]}])", true, 1, 2},
      {R"([3, [["id","k",[]]], []])", true, 3, 1},
      {R"({"accounts":[{"account_id":"id","encrypted_secret_key":"k","peers":[)" + peer_object + "]}]}", true, 1, 1},
      {R"({"comment":"ignored","version":1})", true},
      {R"([1, [], [], 4])", false},
      {R"({"version":256})", false},
      {R"({"version":1,"version":1})", false},
      {R"({"accounts":[{"account_id":"id","encrypted_secret_key":"k"}]})", false},
      {R"({"audit":[{"sequence":1,"at_unix":9223372036854775808,"account_id":"a","action":"account_removed"}]})",
       false},
      {R"({"audit":[{"sequence":1.0,"at_unix":0,"account_id":"a","action":"account_removed"}]})", false},
      {R"({"audit":[{"sequence":1,"at_unix":0,"account_id":"a","action":"exploded"}]})", false},
      {"{} x", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto store = parse_stored_pgp_file(c.text);
    ASSERT_EQ(store.has_value(), c.ok) << c.text;
    // A refused input has no store to look into, so the checks below apply to accepted rows only.
    if (!c.ok) continue;
    EXPECT_EQ(store->version, c.version) << c.text;
    EXPECT_EQ(store->accounts.size(), c.accounts) << c.text;
  }
  // The reader's text for a value that fits neither form.
  EXPECT_EQ(parse_stored_pgp_file("null").error(), "data did not match any variant of untagged enum StoredPgpFile");
}

TEST(PgpStoreFormat, EnumerationsByNameIndexOrTaggedObject) {
  // The three spellings must all give Trusted. Indexes count from zero in the order Unknown,
  // Known, UnverifiedKey, VerifiedKey, Trusted, which makes 4 the fifth name. Reordering the
  // enumeration would change the meaning of files that hold indexes.
  for (const std::string trust : {"\"Trusted\"", "4", "{\"Trusted\":null}"}) {
    const std::string text =
        R"({"accounts":[{"account_id":"a","encrypted_secret_key":"k","peers":[{"address":"x@y","public_key":"p","trust":)" +
        trust + R"(,"source":5,"first_seen":0,"prefer_encrypt":{"no_preference":null}}]}]})";
    auto store = parse_stored_pgp_file(text);
    ASSERT_TRUE(store) << trust << ": " << store.error();
    const PersistedPeer& peer = store->accounts[0].peers[0];
    EXPECT_EQ(peer.trust, PeerTrust::Trusted);
    EXPECT_EQ(peer.source, KeySource::ManualImport);
    EXPECT_EQ(peer.prefer_encrypt, PreferEncrypt::NoPreference);
  }
  // The last trust index is 7, KeyChanged, so 8 is the first value out of range and must be
  // refused, not clamped.
  EXPECT_FALSE(parse_stored_pgp_file(
      R"({"accounts":[{"account_id":"a","encrypted_secret_key":"k","peers":[{"address":"x@y","public_key":"p","trust":8,"source":0,"first_seen":0,"prefer_encrypt":0}]}]})"));
}

// Stored files rely on these exact names: each value is written as its name and read back.
TEST(PgpStoreFormat, EveryEnumerationValueKeepsItsStoredName) {
  struct Row {
    PeerTrust trust;
    const char* trust_name;
    KeySource source;
    const char* source_name;
    PreferEncrypt prefer;
    const char* prefer_name;
  };
  // Each row carries a different trust value, and the shorter enumerations repeat to fill the
  // table. Nothing ties the table to the enumerations, so a newly added value is tested only once
  // it gets a row here.
  const Row rows[] = {
      {PeerTrust::Unknown, "Unknown", KeySource::ManuallyVerified, "manually_verified", PreferEncrypt::Mutual,
       "mutual"},
      {PeerTrust::Known, "Known", KeySource::PreviouslyVerified, "previously_verified", PreferEncrypt::NoPreference,
       "no_preference"},
      {PeerTrust::UnverifiedKey, "UnverifiedKey", KeySource::LarkspineIdentity, "larkspine_identity",
       PreferEncrypt::Mutual, "mutual"},
      {PeerTrust::VerifiedKey, "VerifiedKey", KeySource::Autocrypt, "autocrypt", PreferEncrypt::Mutual, "mutual"},
      {PeerTrust::Trusted, "Trusted", KeySource::Wkd, "wkd", PreferEncrypt::Mutual, "mutual"},
      {PeerTrust::Distrusted, "Distrusted", KeySource::ManualImport, "manual_import", PreferEncrypt::Mutual, "mutual"},
      {PeerTrust::Blocked, "Blocked", KeySource::ManualImport, "manual_import", PreferEncrypt::Mutual, "mutual"},
      {PeerTrust::KeyChanged, "KeyChanged", KeySource::ManualImport, "manual_import", PreferEncrypt::Mutual, "mutual"},
  };
  for (const Row& row : rows) {
    PersistedPgpStore store;
    store.accounts.push_back(account("a"));
    store.accounts[0].peers.push_back(PersistedPeer{"x@y", "p", row.trust, row.source, 0, row.prefer});
    auto text = pgp_store_to_text(store);
    ASSERT_TRUE(text) << text.error();
    // The search text includes the field name and both quotes, so "Known" cannot be found inside
    // "Unknown", nor a trust name under another field.
    EXPECT_NE(text->find(std::string("\"trust\": \"") + row.trust_name + "\""), std::string::npos) << row.trust_name;
    EXPECT_NE(text->find(std::string("\"source\": \"") + row.source_name + "\""), std::string::npos) << row.source_name;
    EXPECT_NE(text->find(std::string("\"prefer_encrypt\": \"") + row.prefer_name + "\""), std::string::npos)
        << row.prefer_name;
    auto read = parse_stored_pgp_file(*text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, store) << row.trust_name;
  }
}

TEST(PgpStoreLoad, MissingFileGivesEmptyStoreAndCreatesAPrivateDirectory) {
  TempDir temp;
  // Neither level below the temporary directory exists yet, so loading has to create the parent as
  // well.
  const auto data_dir = temp.path() / "a" / "com.quillpost.app";
  auto store = load_pgp_store(data_dir, nullptr);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->snapshot(), PersistedPgpStore{});
  // Loading alone writes no file; pgp.json first appears with a commit.
  EXPECT_FALSE(std::filesystem::exists(data_dir / "pgp.json"));
  EXPECT_EQ(mode_of(data_dir), 0700u);
}

TEST(PgpStoreLoad, AnyFailureButAMissingFileEndsStartUp) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and get the directory
    // as their argument.
    void (*prepare)(const std::filesystem::path& dir);
    std::string diagnostic;
  };
  // The diagnostic separates two stages. Bytes that cannot be read or are not UTF-8 (0xff never
  // occurs in it) count as a read failure, while readable text of the wrong shape, such as an
  // account without peers, counts as a parse failure.
  const Case cases[] = {
      // A pgp.json that cannot be read must not start an empty store that
      // the next commit would save over the secret keys.
      {"unreadable", [](const std::filesystem::path& d) { std::filesystem::create_directory(d / "pgp.json"); },
       "pgp.read_failed"},
      {"not utf-8", [](const std::filesystem::path& d) { write_text_file(d / "pgp.json", "{\"a\xff\":1}"); },
       "pgp.read_failed"},
      {"not json", [](const std::filesystem::path& d) { write_text_file(d / "pgp.json", "{"); }, "pgp.parse_failed"},
      {"no peers",
       [](const std::filesystem::path& d) {
         write_text_file(d / "pgp.json", R"([{"account_id":"a","encrypted_secret_key":"k"}])");
       },
       "pgp.parse_failed"},
  };
  for (const Case& c : cases) {
    TempDir temp;
    c.prepare(temp.path());
    // The capture must exist before the load, since the test also expects the diagnostic to be
    // logged.
    log::CaptureForTesting capture;
    auto store = load_pgp_store(temp.path(), nullptr);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().code, MailErrorKind::StorageFailure);
    EXPECT_EQ(store.error().diagnostic, c.diagnostic) << c.name;
    EXPECT_TRUE(capture.find(c.diagnostic)) << c.name;
  }
  TempDir temp;
  // A regular file standing where a parent directory is needed makes creating the data directory
  // fail.
  write_text_file(temp.path() / "file", "");
  auto store = load_pgp_store(temp.path() / "file" / "data", nullptr);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().diagnostic, "pgp.create_dir_failed");
}

TEST(PgpStoreCommit, AppendsReplacesInPlaceAndAudits) {
  TempDir temp;
  auto key_store = *load_pgp_store(temp.path(), nullptr);
  ASSERT_TRUE(append_pgp_audit(*key_store, "a", AuditAction::IdentityCreated, account("a", "k1")));
  ASSERT_TRUE(append_pgp_audit(*key_store, "b", AuditAction::IdentityCreated, account("b")));
  PersistedPgpAccount changed = account("a", "k2");
  changed.peers.push_back(
      PersistedPeer{"p@q", "pub", PeerTrust::VerifiedKey, KeySource::ManualImport, 5, PreferEncrypt::NoPreference});
  // The account id already exists, so this commit replaces the entry at index 0 instead of
  // appending. Three commits thus leave two accounts, with "a" still ahead of "b", but three audit
  // entries.
  ASSERT_TRUE(append_pgp_audit(*key_store, "a", AuditAction::PeerKeyVerified, changed));

  const PersistedPgpStore memory = key_store->snapshot();
  ASSERT_EQ(memory.accounts.size(), 2u);
  EXPECT_EQ(memory.accounts[0], changed);
  EXPECT_EQ(memory.accounts[1].account_id, "b");
  ASSERT_EQ(memory.audit.size(), 3u);
  // Sequences start at 1 in an empty store and rise by one per commit: 1, 2, 3.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(memory.audit[i].sequence, i + 1);
  EXPECT_EQ(memory.audit[2].action, AuditAction::PeerKeyVerified);
  // The lower bound proves that the commit stamps the entry with a clock time in seconds; a field
  // left at zero would fail.
  EXPECT_GT(memory.audit[2].at_unix, 1'600'000'000);

  // The file is the memory, private to the user, and reloads equal.
  EXPECT_EQ(mode_of(temp.path() / "pgp.json"), 0600u);
  auto reloaded = load_pgp_store(temp.path(), nullptr);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->snapshot(), memory);
}

// When two accounts share an id, lookup and replacement both act on the first. The commit turns
// "first" into "new" and carries "second" through untouched, so no stored key is dropped.
TEST(PgpStoreCommit, BareArrayFileIsRewrittenInObjectFormAndDuplicatesKeepTheSecond) {
  TempDir temp;
  write_text_file(temp.path() / "pgp.json",
                  R"([{"account_id":"a","encrypted_secret_key":"first","peers":[]},
                      {"account_id":"a","encrypted_secret_key":"second","peers":[]}])");
  auto key_store = *load_pgp_store(temp.path(), nullptr);
  EXPECT_EQ(key_store->clone_pgp_account("a")->encrypted_secret_key, "first");
  ASSERT_TRUE(append_pgp_audit(*key_store, "a", AuditAction::EngineStateSaved, account("a", "new")));
  auto parsed = parse_stored_pgp_file(read_text_file(temp.path() / "pgp.json"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->accounts[0].encrypted_secret_key, "new");
  EXPECT_EQ(parsed->accounts[1].encrypted_secret_key, "second");
  // Calling rfind with position 0 and expecting 0 tests for a prefix: the file now opens as an
  // indented object, though it was loaded as an array.
  EXPECT_EQ(read_text_file(temp.path() / "pgp.json").rfind("{\n  \"version\": 1,", 0), 0u);
}

TEST(PgpStoreCommit, FailedCommitsChangeNeitherFileNorMemory) {
  TempDir temp;
  // The stored sequence is the largest unsigned 64-bit value, so the next one would wrap to 0. The
  // commit must be refused before anything is written or the account becomes visible.
  write_text_file(
      temp.path() / "pgp.json",
      R"({"audit":[{"sequence":18446744073709551615,"at_unix":0,"account_id":"a","action":"account_removed"}]})");
  {
    auto key_store = *load_pgp_store(temp.path(), nullptr);
    const std::string before = read_text_file(temp.path() / "pgp.json");
    auto overflow = append_pgp_audit(*key_store, "a", AuditAction::IdentityCreated, account("a"));
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().diagnostic, "pgp.audit_sequence_overflow");
    EXPECT_EQ(read_text_file(temp.path() / "pgp.json"), before);
    EXPECT_FALSE(key_store->has_account("a"));
  }

  TempDir fresh;
  auto key_store = *load_pgp_store(fresh.path(), nullptr);
  ASSERT_TRUE(append_pgp_audit(*key_store, "a", AuditAction::IdentityCreated, account("a")));
  const std::string saved = read_text_file(fresh.path() / "pgp.json");
  // Held by value, so later commits cannot alter it and the comparison after the failure means
  // something.
  const PersistedPgpStore memory = key_store->snapshot();

  // The temporary path cannot be written (a directory stands there).
  std::filesystem::create_directory(fresh.path() / "pgp.json.tmp");
  auto write_failed = append_pgp_audit(*key_store, "b", AuditAction::IdentityCreated, account("b"));
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error().diagnostic, "pgp.write_failed");
  EXPECT_EQ(key_store->snapshot(), memory);
  EXPECT_EQ(read_text_file(fresh.path() / "pgp.json"), saved);
  // The obstacle has to go, or the next step could not place an ordinary file at the same path.
  std::filesystem::remove(fresh.path() / "pgp.json.tmp");

  // A stale temporary file is truncated and reused.
  write_text_file(fresh.path() / "pgp.json.tmp", std::string(100000, 'x'));
  ASSERT_TRUE(append_pgp_audit(*key_store, "b", AuditAction::IdentityCreated, account("b")));
  EXPECT_TRUE(parse_stored_pgp_file(read_text_file(fresh.path() / "pgp.json")));
  EXPECT_FALSE(std::filesystem::exists(fresh.path() / "pgp.json.tmp"));
}

TEST(PgpStoreCommit, FullDiskKeepsTheFileAndLeavesNoTemporaryFile) {
  TempDir temp;
  auto key_store = *load_pgp_store(temp.path(), nullptr);
  ASSERT_TRUE(append_pgp_audit(*key_store, "a", AuditAction::IdentityCreated, account("a")));
  const std::string saved = read_text_file(temp.path() / "pgp.json");
  const PersistedPgpStore memory = key_store->snapshot();
  {
    // The limit of 64 bytes is smaller than the JSON for two accounts, so the write fails partway
    // instead of at opening. The inner block ends the limit's lifetime before the checks that
    // follow.
    testing::FileSizeLimit full_disk(64);
    // Without a working limit the commit would simply succeed, so this separates a broken setup
    // from a broken store.
    ASSERT_TRUE(full_disk.active());
    auto failed = append_pgp_audit(*key_store, "b", AuditAction::IdentityCreated, account("b"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().diagnostic, "pgp.write_failed");
  }
  EXPECT_EQ(read_text_file(temp.path() / "pgp.json"), saved);
  EXPECT_EQ(key_store->snapshot(), memory);
  // Unlike the blocked path in the previous test, here the commit itself created the temporary
  // file, and it must remove that partial file on failure.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "pgp.json.tmp"));
}

}  // namespace
}  // namespace larkspine::mail::desktop
