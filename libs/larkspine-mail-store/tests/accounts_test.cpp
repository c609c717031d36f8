/*
 * Checks the accounts store from the bottom up: the JSON and text codecs on their own, then rows
 * written and read back through an open database, then the import of legacy accounts. Most records
 * come from converting a legacy account; several tests damage the stored columns with plain SQL
 * and expect the next read to fail with one specific diagnostic code. Those codes tell the failing
 * stage apart: reading the row, opening a sealed value, or decoding its text. The last tests cover
 * the handles themselves, namely which of them share a key and what releasing one leaves behind.
 */
#include <algorithm>
#include <functional>

#include "larkspine/mail/core/log.hpp"
#include "sql/statement.hpp"
#include "store_fixture.hpp"

namespace larkspine::mail::store::testing {
namespace {

// Keeps the optional, so an error without a diagnostic compares unequal to the expected code
// instead of being dereferenced.
std::optional<std::string> diagnostic_of(const MailError& error) { return error.diagnostic; }

// --- JSON forms -----------------------------------------------------------------

struct DecodeCase {
  const char* name;
  // Returns the error, or nothing when the text was accepted; the decoded value itself is not
  // compared in this table.
  std::function<std::optional<MailError>()> decode;
  const char* diagnostic;  // nullptr: accepted
};

TEST(AccountCodecs, StoredFormsAreReadByTheRules) {
  // Takes any result type, because the decoders return different values; reducing each one to its
  // error lets them share one table.
  auto err = [](auto result) -> std::optional<MailError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const char* decode_failed = "store.accounts.json_decode_failed";
  const char* variant_failed = "store.accounts.variant_decode_failed";
  const std::vector<DecodeCase> cases = {
      {"address without display_name",
       [&] {
         // A missing display_name is accepted because the field is optional; the third row leaves
         // out domain, which is required, and must fail.
         return err(
             decode_mailbox_address_json("accounts", R"({"local_part":"a","domain":"b","canonical_display":"a@b"})"));
       },
       nullptr},
      {"address as array", [&] { return err(decode_mailbox_address_json("accounts", R"([null,"a","b","a@b"])")); },
       nullptr},
      {"address without domain",
       [&] {
         return err(decode_mailbox_address_json("accounts",
                                                R"({"display_name":null,"local_part":"a","canonical_display":"a@b"})"));
       },
       decode_failed},
      {"port 65536",
       [&] {
         // 65536 is one past 65535, the largest value that fits a 16-bit port.
         return err(decode_server_config_json(
             R"({"host":"h","port":65536,"tls":"Implicit","username":"u","auth":"Password"})"));
       },
       decode_failed},
      {"port negative",
       [&] {
         return err(
             decode_server_config_json(R"({"host":"h","port":-1,"tls":"Implicit","username":"u","auth":"Password"})"));
       },
       decode_failed},
      {"port fractional",
       [&] {
         return err(decode_server_config_json(
             R"({"host":"h","port":993.5,"tls":"Implicit","username":"u","auth":"Password"})"));
       },
       decode_failed},
      {"config extra key",
       [&] {
         // The unknown key holds an array, so the reader has to skip a whole nested value and not
         // just a scalar.
         return err(decode_server_config_json(
             R"({"host":"h","port":1,"tls":"Implicit","username":"u","auth":"Password","x":[1]})"));
       },
       nullptr},
      {"config repeated key",
       [&] {
         // Both host values would be accepted alone and no other key is missing, so only the
         // repetition can cause the failure.
         return err(decode_server_config_json(
             R"({"host":"h","host":"i","port":1,"tls":"Implicit","username":"u","auth":"Password"})"));
       },
       decode_failed},
      {"config empty host, enum as object",
       [&] {
         // Empty strings pass, since the decoder checks the form and not whether the settings are
         // usable. A variant without data may also be spelled as an object with a null value.
         return err(decode_server_config_json(
             R"({"host":"","port":1,"tls":{"StartTlsRequired":null},"username":"","auth":"OAuth2"})"));
       },
       nullptr},
      {"policy bare name", [&] { return err(decode_sync_policy_json("RecentBodies")); }, decode_failed},
      {"policy trailing white space", [&] { return err(decode_sync_policy_json("\"RecentBodies\" \t\r\n")); }, nullptr},
      {"policy trailing character", [&] { return err(decode_sync_policy_json("\"RecentBodies\"x")); }, decode_failed},
      {"policy unknown variant", [&] { return err(decode_draft_policy_json("\"Sometimes\"")); }, decode_failed},
      {"under size limit 0",
       [&] { return err(decode_attachment_policy_json(R"({"UnderSizeLimit":{"max_bytes":0}})")); }, nullptr},
      {"under size limit bare", [&] { return err(decode_attachment_policy_json(R"("UnderSizeLimit")")); },
       decode_failed},
      {"under size limit too large",
       [&] { return err(decode_attachment_policy_json(R"({"UnderSizeLimit":{"max_bytes":18446744073709551616}})")); },
       decode_failed},
      {"provider other case", [&] { return err(parse_provider_type("gmail")); }, variant_failed},
      {"security state other case", [&] { return err(parse_security_state("OK")); }, variant_failed},
  };
  // The name of the row is streamed into each check, as the rows share the same few lines.
  for (const auto& c : cases) {
    auto error = c.decode();
    if (c.diagnostic == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when
      // error holds a value to dereference.
      EXPECT_FALSE(error.has_value()) << c.name << ": " << error->diagnostic.value_or("");
    } else {
      // This has to be an ASSERT because the next line dereferences error; the first row that is
      // wrongly accepted therefore ends the test.
      ASSERT_TRUE(error.has_value()) << c.name;
      EXPECT_EQ(diagnostic_of(*error), c.diagnostic) << c.name;
    }
  }
}

TEST(AccountCodecs, WritersProduceTheExactCompactForms) {
  auto address = encode_mailbox_address_json("accounts", new_mailbox_address(std::nullopt, "a\"b", "c\x01.org"));
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(
      *address,
      R"({"display_name":null,"local_part":"a\"b","domain":"c\u0001.org","canonical_display":"a\"b@c\u0001.org"})");
  // The quotes belong to the stored text: a variant without data is a JSON string, not a bare
  // name.
  EXPECT_EQ(encode_sync_policy_json(SyncPolicy::RecentBodies), "\"RecentBodies\"");
  EXPECT_EQ(encode_attachment_policy_json(AttachmentPolicy::under_size_limit(5)),
            R"({"UnderSizeLimit":{"max_bytes":5}})");
  // Key order and the absence of spaces are part of the expectation, since whole strings are
  // compared.
  auto config = encode_server_config_json({"imap.example.org", 993, TlsMode::Implicit, "ada", AuthMethod::AppPassword});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config,
            R"({"host":"imap.example.org","port":993,"tls":"Implicit","username":"ada","auth":"AppPassword"})");
  auto attachment = decode_attachment_policy_json(encode_attachment_policy_json(AttachmentPolicy::under_size_limit(5)));
  EXPECT_EQ(attachment, AttachmentPolicy::under_size_limit(5));
}

TEST(AccountCodecs, DecodeFailureIsLoggedWithoutTheValue) {
  // Has to exist before the decode below, whose event it is meant to catch.
  log::CaptureForTesting capture;
  // The host is well formed and serves as a marker: the failure comes from the other fields, and
  // the marker must not turn up in the log.
  auto decoded = decode_server_config_json(R"({"host":"secret-host.example","port":"x"})");
  ASSERT_FALSE(decoded.has_value());
  auto event = capture.find("store.json_decode_failed");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->target, "larkspine_mail_store::sql");
  EXPECT_EQ(event->field("repo"), "accounts");
  EXPECT_TRUE(event->field("error").has_value());
  EXPECT_FALSE(capture.contains_text("secret-host"));
  EXPECT_EQ(decoded.error().diagnostic, "store.accounts.json_decode_failed");
}

// --- insert and reads -----------------------------------------------------------

class AccountsTest : public StoreTest {
 protected:
  // Builds a full record by way of the legacy conversion, so tests set only the fields they care
  // about. The check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  AccountRecord record(std::string id_text, std::int64_t created = 1000) {
    auto converted = account_from_legacy(legacy_account(std::move(id_text)), created);
    EXPECT_TRUE(converted.has_value());
    return *converted;
  }
  // The connection is locked for this one insert and released on return, before the test goes on
  // to read.
  Result<void> insert(const AccountRecord& account) {
    LockedConnection conn = db_->lock();
    return insert_account(*accounts_, conn, account);
  }
};

TEST_F(AccountsTest, InsertedRecordReadsBackEqual) {
  // The fields set below cover optional values, a policy that carries a number (1 << 20 is
  // 1048576) and text with both quotes and non-ASCII letters, so the equality check reaches each
  // kind of column.
  AccountRecord account = record(new_uuid_v4().to_string());
  account.provider_type = ProviderType::Fastmail;
  account.attachment_policy = AttachmentPolicy::under_size_limit(1 << 20);
  account.last_successful_sync_at = 42;
  account.last_error_code = "imap.connect.timeout";
  account.security_state = SecurityState::TlsProblem;
  account.display_name = "Ädä \"Work\"";
  ASSERT_TRUE(insert(account).has_value());

  auto read = get_account(*accounts_, account.id);
  ASSERT_TRUE(read.has_value()) << read.error().diagnostic.value_or("");
  EXPECT_EQ(*read, account);
  // RecentBodies has 12 characters and the JSON quotes add 2, which makes 14; a bare name in the
  // column would give 12.
  EXPECT_EQ(query_text(db_, "SELECT sync_policy FROM accounts")->size(), 14u);
  // An absent OAuth configuration is stored as NULL, not as a sealed empty value; the count is 1
  // because the table holds one row.
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM accounts WHERE oauth_config_sealed IS NULL"), 1);
}

TEST_F(AccountsTest, MissingDuplicateAndDamagedRows) {
  // No row has been inserted yet, so an unknown id must give the error meant for the user and not
  // an empty record.
  auto missing = get_account(*accounts_, new_uuid_v4());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, MailErrorKind::AccountConfigurationInvalid);
  EXPECT_EQ(missing.error().message, "This account no longer exists.");
  EXPECT_EQ(missing.error().diagnostic, "store.accounts.not_found");

  AccountRecord first = record(new_uuid_v4().to_string());
  AccountRecord second = record(new_uuid_v4().to_string());
  ASSERT_TRUE(insert(first).has_value());
  ASSERT_TRUE(insert(second).has_value());
  // Shares the id with first and differs only in its display name, so a store that replaced rows
  // would show up in the name read back below.
  AccountRecord clash = first;
  clash.display_name = "Replaced";
  auto duplicate = insert(clash);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().diagnostic, "store.accounts.insert_failed");
  EXPECT_EQ(get_account(*accounts_, first.id)->display_name, first.display_name);

  // A sealed value moved to another row does not open there.
  exec_sql(db_,
           "UPDATE accounts SET display_name_sealed = (SELECT display_name_sealed FROM accounts WHERE id = ?1) "
           "WHERE id = ?2",
           {first.id.to_string(), second.id.to_string()});
  // The value comes from the same column of a readable row, so only the change of row can make it
  // fail to open.
  EXPECT_EQ(get_account(*accounts_, second.id).error().diagnostic, "store.accounts.crypto_failed");

  // A sealed column holding TEXT fails the strict row read.
  exec_sql(db_, "UPDATE accounts SET email_address_sealed = CAST(email_address_sealed AS TEXT) WHERE id = ?1",
           {first.id.to_string()});
  // The cast keeps the bytes and changes only their storage class. The code is therefore that of
  // the row read, not crypto_failed.
  EXPECT_EQ(get_account(*accounts_, first.id).error().diagnostic, "store.accounts.get_failed");
}

// Only recorded accounts without a row are named for the clean-up; the record
// outlives the row (a removal forgets it once the items are gone).
TEST_F(AccountsTest, KeychainRecordsNameRecordedAccountsWithoutARow) {
  // The four ids cover the combinations: recorded with a row, recorded with a row that is deleted
  // later, a row without a record, and a record without a row.
  AccountRecord kept = record(new_uuid_v4().to_string());
  AccountRecord removed = record(new_uuid_v4().to_string());
  AccountRecord unrecorded = record(new_uuid_v4().to_string());
  const Uuid never_inserted = new_uuid_v4();
  for (const AccountRecord* account : {&kept, &removed}) {
    // The record is written before the row, so recording must not depend on the account being
    // there.
    ASSERT_TRUE(record_keychain_items(*accounts_, account->id).has_value());
    ASSERT_TRUE(insert(*account).has_value());
  }
  ASSERT_TRUE(insert(unrecorded).has_value());
  ASSERT_TRUE(record_keychain_items(*accounts_, never_inserted).has_value());
  // Recorded only with a row: an id of no account here names nothing to delete.
  ASSERT_TRUE(record_stored_account_keychain_items(*accounts_, new_uuid_v4()).has_value());
  // The three are kept, removed and never_inserted. Neither the unrecorded account nor the random
  // id above has added one.
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM keychain_items"), 3);
  ASSERT_TRUE(record_stored_account_keychain_items(*accounts_, kept.id).has_value());
  ASSERT_TRUE(record_keychain_items(*accounts_, never_inserted).has_value());  // once is enough
  // With value_or(false), both an error and a report that nothing was deleted fail the test.
  ASSERT_TRUE(delete_account(*accounts_, removed.id).value_or(false));
  ASSERT_TRUE(delete_account(*accounts_, unrecorded.id).value_or(false));

  auto unused = keychain_items_without_account(*accounts_);
  ASSERT_TRUE(unused.has_value());
  std::vector<std::string> expected = {removed.id.to_string(), never_inserted.to_string()};
  // The ids are random, so the expected list is sorted; the store has to return its texts in
  // ascending order for the comparison to hold.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*unused, expected);

  ASSERT_TRUE(forget_keychain_items(*accounts_, removed.id.to_string()).has_value());
  // Forgetting a text that was never recorded succeeds, so a clean-up can be repeated.
  ASSERT_TRUE(forget_keychain_items(*accounts_, "not recorded").has_value());
  // An error turns into an empty list here, which differs from the expected single entry and so
  // fails as well.
  EXPECT_EQ(keychain_items_without_account(*accounts_).value_or(std::vector<std::string>{}),
            std::vector<std::string>{never_inserted.to_string()});
  // Left are kept and never_inserted: the first is still recorded although it is not listed,
  // because its account has a row.
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM keychain_items"), 2);
}

TEST_F(AccountsTest, LenientColumnsAndListOrder) {
  // a and b share the time 500 so that their order needs a second criterion; c is inserted last
  // but is the oldest.
  AccountRecord a = record(new_uuid_v4().to_string(), 500);
  AccountRecord b = record(new_uuid_v4().to_string(), 500);
  AccountRecord c = record(new_uuid_v4().to_string(), 100);
  for (const auto* account : {&a, &b, &c}) ASSERT_TRUE(insert(*account).has_value());
  // Both values are ones the read tolerates: NULL becomes an empty reference, and 2 counts as
  // enabled.
  exec_sql(db_, "UPDATE accounts SET credential_reference = NULL, enabled = 2 WHERE id = ?1", {a.id.to_string()});

  auto read = get_account(*accounts_, a.id);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->credential_reference, "");
  EXPECT_TRUE(read->enabled);

  auto listed = list_accounts(*accounts_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  // The oldest comes first, so c (100) leads. a and b tie at 500 and follow in insertion order; as
  // their ids are random, sorting ties by id would fail about half the runs.
  EXPECT_EQ((*listed)[0].id, c.id);
  EXPECT_EQ((*listed)[1].id, a.id);
  EXPECT_EQ((*listed)[2].id, b.id);
}

TEST_F(AccountsTest, BadStoredTextsFailDecodingWithTheirCodes) {
  AccountRecord account = record(new_uuid_v4().to_string());
  ASSERT_TRUE(insert(account).has_value());
  struct Case {
    // The assignment placed after UPDATE accounts SET; no WHERE is needed because the table holds
    // a single row.
    const char* set;
    const char* diagnostic;
  };
  // Provider and security state are stored as bare names and fail on their case. The policy column
  // holds JSON, so there a correct name without quotes is what fails.
  const Case cases[] = {
      {"provider_type = 'genericimap'", "store.accounts.variant_decode_failed"},
      {"security_state = 'ok'", "store.accounts.variant_decode_failed"},
      {"sync_policy = 'RecentBodies'", "store.accounts.json_decode_failed"},
      {"id = upper(id)", nullptr},  // any standard UUID form reads
  };
  for (const auto& c : cases) {
    // Each change is undone after its read, so the cases all start from the same intact row and
    // their order does not matter.
    with_rolled_back_update(db_, std::string("UPDATE accounts SET ") + c.set, {},
                            [&] { expect_read_outcome(list_accounts(*accounts_), c.diagnostic, c.set); });
  }
}

// --- legacy import --------------------------------------------------------------

TEST(LegacyConversion, CutsTheAddressAtItsLastAtAndKeepsTheIdText) {
  // Upper case and braces are both accepted in an id. The parsed id prints in lower case without
  // them, while credential_reference keeps the text exactly as given.
  const std::string upper = "{" + std::string("0F8FAD5B-D9CB-469F-A165-70867728950E") + "}";
  auto converted = account_from_legacy(legacy_account(upper, "odd@local@example.org"), 77);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->id.to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(converted->credential_reference, upper);
  EXPECT_EQ(converted->email_address.local_part, "odd@local");
  EXPECT_EQ(converted->email_address.domain, "example.org");
  EXPECT_FALSE(converted->email_address.display_name.has_value());
  EXPECT_EQ(converted->display_name, "Ada Lovelace");
  EXPECT_EQ(converted->imap_config.auth, AuthMethod::Password);
  EXPECT_EQ(converted->smtp_config.username, "ada");
  EXPECT_EQ(converted->created_at, 77);
  EXPECT_EQ(converted->encryption_policy, EncryptionPolicy::AskEveryTime);

  // An @ at either end leaves an empty part and is still accepted; only an address with no @ at
  // all is refused.
  auto trailing = account_from_legacy(legacy_account(new_uuid_v4().to_string(), "user@"), 0);
  EXPECT_EQ(trailing->email_address.domain, "");
  auto leading = account_from_legacy(legacy_account(new_uuid_v4().to_string(), "@example.org"), 0);
  EXPECT_EQ(leading->email_address.local_part, "");

  // The display name is taken over unchanged, including its surrounding spaces.
  auto spaced = legacy_account(new_uuid_v4().to_string());
  spaced.display_name = "  padded  ";
  EXPECT_EQ(account_from_legacy(spaced, 0)->display_name, "  padded  ");

  // Both the id and the address are bad here, so the expected code also fixes the order: the id is
  // checked first.
  auto bad_id = account_from_legacy(legacy_account("not-a-uuid", "no-at-sign"), 0);
  EXPECT_EQ(bad_id.error().diagnostic, "store.accounts.legacy_bad_id");
  EXPECT_EQ(bad_id.error().message, "A stored account has an id this build does not recognise.");
}

class LegacyImportTest : public StoreTest {};

TEST_F(LegacyImportTest, SkipsStoredAccountsAndDuplicates) {
  EXPECT_EQ(insert_legacy_accounts(*accounts_, {}, 1), 0u);

  const Uuid stored = add_account("stored@example.org");
  const Uuid first = new_uuid_v4();
  const Uuid third = new_uuid_v4();
  std::string stored_upper = stored.to_string();
  // std::toupper needs a value in the range of unsigned char, hence the cast before the call and
  // the one back after it.
  for (auto& ch : stored_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Of the four entries, the second matches the stored account although its id is in upper case,
  // and the fourth repeats the third. That leaves first and third, so the count is 2.
  auto count = insert_legacy_accounts(*accounts_,
                                      {legacy_account(first.to_string()), legacy_account(stored_upper, "new@x.org"),
                                       legacy_account(third.to_string()), legacy_account(third.to_string())},
                                      2);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(get_account(*accounts_, stored)->email_address.local_part, "stored");
  EXPECT_TRUE(get_account(*accounts_, first).has_value());
  // Importing the same account again inserts nothing and is not an error.
  EXPECT_EQ(insert_legacy_accounts(*accounts_, {legacy_account(first.to_string())}, 3), 0u);
}

TEST_F(LegacyImportTest, IsAllOrNothing) {
  const Uuid a = new_uuid_v4();
  const Uuid b = new_uuid_v4();
  // A conversion failure touches nothing.
  auto refused = insert_legacy_accounts(
      *accounts_, {legacy_account(a.to_string()), legacy_account(b.to_string(), "no-at-sign")}, 1);
  // The first entry was valid, yet the table stays empty below: one refused entry stops the whole
  // import.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().diagnostic, "store.accounts.legacy_bad_address");
  EXPECT_EQ(refused.error().message, "A stored account has an address without an @.");
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM accounts"), 0);

  // A failing third insert (an address that cannot be written as JSON) undoes the first two.
  auto broken = legacy_account(new_uuid_v4().to_string(), "bad\xff@example.org");
  // The byte 0xFF never occurs in UTF-8. The address still has its @, so it passes the conversion
  // and fails only when it is written as JSON.
  auto failed =
      insert_legacy_accounts(*accounts_, {legacy_account(a.to_string()), legacy_account(b.to_string()), broken}, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().diagnostic, "store.accounts.json_encode_failed");
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM accounts"), 0);
  // The failed import must also close its transaction, or the next one on this connection could
  // not begin. The temporary lock lasts until the end of the statement.
  EXPECT_FALSE(in_transaction(db_->lock().get()));
}

// --- handles --------------------------------------------------------------------

TEST_F(AccountsTest, HandlesHoldTheKeysOfTheirDomainOnly) {
  auto same = new_accounts_store(db_, key_view(master_));
  auto rules = new_rules_store(db_, key_view(master_));
  auto contacts = new_contacts_store(db_, key_view(master_));
  // Copies the 32 key bytes into a vector, which can be compared and printed by the test macros.
  auto bytes = [](const crypto::SecretKey& key) { return std::vector<std::uint8_t>(key.data(), key.data() + 32); };
  // A second handle made from the same master key gets the same domain key, so the derivation is
  // repeatable and sealed values stay readable after a reopen.
  EXPECT_EQ(bytes(same.domain_key), bytes(accounts_->domain_key));
  EXPECT_EQ(bytes(rules.domain_key), bytes(accounts_->domain_key));
  EXPECT_EQ(bytes(mailboxes_->domain_key), bytes(accounts_->domain_key));
  EXPECT_EQ(bytes(changes_->domain_key), bytes(accounts_->domain_key));
  // A handle with two keys must not use one value for both purposes.
  EXPECT_NE(bytes(mailboxes_->fingerprint_key), bytes(mailboxes_->domain_key));
  EXPECT_NE(bytes(outbox_->domain_key), bytes(accounts_->domain_key));
  EXPECT_NE(bytes(messages_->domain_key), bytes(accounts_->domain_key));
  EXPECT_NE(bytes(contacts.domain_key), bytes(messages_->domain_key));
  // The number depends on the fixture: one more store handle there raises it by one.
  EXPECT_EQ(db_.use_count(), 9);  // the fixture, five handles and the three above

  // A value sealed through the outbox handle does not open through the accounts handle.
  OutboxEntry entry;
  entry.id = new_uuid_v4();
  // The account must exist because its sealed display name is the value replaced and read below.
  entry.account_id = add_account();
  entry.message_id = new_uuid_v4();
  ASSERT_TRUE(enqueue_outbox_message(*outbox_, entry, "raw").has_value());
  // There is exactly one outbox row, so the subquery yields one value.
  exec_sql(db_, "UPDATE accounts SET display_name_sealed = (SELECT recipients_sealed FROM outbox)");
  EXPECT_EQ(get_account(*accounts_, entry.account_id).error().diagnostic, "store.accounts.crypto_failed");
}

TEST(StoreHandles, KeysAreWipedWhenTheHandleIsReleased) {
  TempDir dir;
  const auto master = test_master_key();
  auto db = open_database(dir.path(), key_view(master));
  ASSERT_TRUE(db.has_value());
  // The handle is built in a buffer owned by the test, so the bytes can still be inspected once
  // the destructor has run.
  alignas(MessagesStore) unsigned char storage[sizeof(MessagesStore)];
  auto* handle = new (storage) MessagesStore(new_messages_store(*db, key_view(master)));
  // Taken while the handle is alive. The checks rely on the key bytes lying inside the handle, and
  // so inside storage.
  const auto* key_bytes = handle->domain_key.data();
  const auto* fp_bytes = handle->fingerprint_key.data();
  // Without this, a key that was zero from the start would pass the checks below.
  ASSERT_NE(std::count(key_bytes, key_bytes + 32, 0), 32);
  // An object made with placement new is not destroyed automatically, so the destructor is called
  // here, exactly once.
  handle->~MessagesStore();
  EXPECT_EQ(std::count(key_bytes, key_bytes + 32, 0), 32);
  EXPECT_EQ(std::count(fp_bytes, fp_bytes + 32, 0), 32);
  // Only db itself still holds the database, so the destroyed handle has given up its share.
  EXPECT_EQ(db->use_count(), 1);
}

}  // namespace
}  // namespace larkspine::mail::store::testing
