/*
 * Checks how folder rows are written, matched and read back. A row is matched by account and a
 * fingerprint of its name, and the ways of writing it differ in what they keep: upsert_mailbox
 * replaces all but the id and creation time, while the listing functions also leave the sync
 * columns alone. The record functions then change those sync columns by mailbox id. Tests mostly
 * write through one function and read through another, and use SQL for values the store would not
 * write itself.
 */
#include "larkspine/mail/core/log.hpp"
#include "sql/statement.hpp"
#include "store_fixture.hpp"

namespace larkspine::mail::store::testing {
namespace {

class MailboxesTest : public StoreTest {
 protected:
  // The base class goes first, since add_account needs the open stores. The account has to exist
  // before any folder, because a folder row without its account row cannot be written.
  void SetUp() override {
    StoreTest::SetUp();
    account_ = add_account();
  }
  Uuid account_;
};

TEST_F(MailboxesTest, UpsertKeepsIdentityAndReplacesEverythingElse) {
  MailboxRecord first = mailbox_record(account_, "Archive/2024", 100);
  first.uid_validity = 7;
  first.last_uid = 40;
  first.highest_mod_sequence = 900;
  first.sync_state = MailboxSyncState::Synced;
  ASSERT_TRUE(upsert_mailbox(*mailboxes_, first).has_value());

  // A record of its own with the same account and name. Its UID validity, last UID and mod
  // sequence are left unset on purpose, to see whether the stored 7, 40 and 900 survive.
  MailboxRecord second = mailbox_record(account_, "Archive/2024", 200);
  second.display_name = "Archive 2024";
  second.special_use = SpecialUse::Archive;
  second.delimiter = std::nullopt;
  second.attributes = {};
  second.sync_state = MailboxSyncState::Error;
  ASSERT_TRUE(upsert_mailbox(*mailboxes_, second).has_value());

  auto listed = list_account_mailboxes(*mailboxes_, account_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  // They do not: the row equals the second record in all but two fields. Only the id and the
  // creation time of 100 come from the first, so a caller that wants to keep sync progress must
  // not use a plain upsert with a partly filled record.
  MailboxRecord expected = second;
  expected.id = first.id;
  expected.created_at = 100;
  EXPECT_EQ(listed->front(), expected);

  // The name is found by fingerprint only, and never stored in the clear.
  EXPECT_FALSE(query_text(db_, "SELECT remote_identifier_fp FROM mailboxes")->contains("Archive"));
  // The length stays the same whatever the name, so it does not give away how long the folder name
  // is.
  EXPECT_EQ(query_text(db_, "SELECT remote_identifier_fp FROM mailboxes")->size(), 64u);
  auto found = find_mailbox_by_remote_name(*mailboxes_, account_, "Archive/2024");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->id, first.id);
  // Names are matched exactly; a different case of one letter is a different folder.
  EXPECT_FALSE(find_mailbox_by_remote_name(*mailboxes_, account_, "archive/2024")->has_value());
}

TEST_F(MailboxesTest, ListingAgainKeepsIdentityAndSyncColumns) {
  MailboxRecord synced = mailbox_record(account_, "INBOX", 100);
  synced.uid_validity = 7;
  synced.last_uid = 40;
  synced.highest_mod_sequence = 900;
  synced.sync_state = MailboxSyncState::Synced;
  ASSERT_TRUE(upsert_mailbox(*mailboxes_, synced).has_value());

  MailboxRecord listed = mailbox_record(account_, "INBOX", 200);
  listed.special_use = SpecialUse::Inbox;
  listed.delimiter = U'/';
  listed.attributes = {};
  ASSERT_TRUE(remember_listed_mailbox(*mailboxes_, listed).has_value());
  MailboxRecord fresh = mailbox_record(account_, "Sent", 200);
  ASSERT_TRUE(remember_listed_mailbox(*mailboxes_, fresh).has_value());

  auto rows = list_account_mailboxes(*mailboxes_, account_);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  // Here the new listing supplies name details, special use, delimiter, attributes and the update
  // time. The id, the creation time and the four sync columns stay as the first write left them,
  // so listing folders again does not force a new sync.
  MailboxRecord expected = listed;
  expected.id = synced.id;
  expected.created_at = 100;
  expected.uid_validity = 7;
  expected.last_uid = 40;
  expected.highest_mod_sequence = 900;
  expected.sync_state = MailboxSyncState::Synced;
  EXPECT_EQ(rows->at(0), expected);
  // A folder seen for the first time is written as given.
  EXPECT_EQ(rows->at(1), fresh);
}

// A whole listing in one transaction: the known folder keeps its sync
// columns, new ones are inserted, and a folder whose write fails (its account
// row is missing) is rolled back alone and logged.
TEST_F(MailboxesTest, ListingBatchKeepsSyncColumnsAndIsolatesAFailingFolder) {
  MailboxRecord synced = mailbox_record(account_, "INBOX", 100);
  synced.uid_validity = 7;
  synced.last_uid = 40;
  synced.sync_state = MailboxSyncState::Synced;
  ASSERT_TRUE(upsert_mailbox(*mailboxes_, synced).has_value());

  std::vector<MailboxRecord> listing;
  for (const char* name : {"INBOX", "Sent", "Orphan", "Drafts"}) {
    listing.push_back(mailbox_record(account_, name, 200));
  }
  // No account has this id, so the insert breaks the foreign key. The folder is third of four on
  // purpose, with good ones on both sides.
  listing[2].account_id = new_uuid_v4();
  log::CaptureForTesting capture;
  // One result per folder, in the order of the input, so a caller can match a failure to its
  // folder by position.
  const auto results = remember_listed_mailboxes(*mailboxes_, listing);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0] && results[1] && results[3]);
  ASSERT_FALSE(results[2].has_value());
  EXPECT_EQ(results[2].error().diagnostic, "store.mailboxes.insert_failed");
  EXPECT_TRUE(capture.find("store.mailboxes.insert_failed").has_value());
  // The failure in the middle must not leave the outer transaction open. The lock taken here lasts
  // only for this expression, so the calls that follow can take it again.
  EXPECT_FALSE(in_transaction(db_->lock().get()));

  auto rows = list_account_mailboxes(*mailboxes_, account_);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  const MailboxRecord inbox = *(*find_mailbox_by_remote_name(*mailboxes_, account_, "INBOX"));
  EXPECT_EQ(inbox.id, synced.id);
  EXPECT_EQ(inbox.uid_validity, 7u);
  EXPECT_EQ(inbox.last_uid, 40u);
  EXPECT_EQ(inbox.sync_state, MailboxSyncState::Synced);
  EXPECT_EQ(inbox.updated_at, 200);
  // Drafts comes after the failing folder. That it is stored in full shows that the batch went on
  // and was committed.
  EXPECT_EQ(*(*find_mailbox_by_remote_name(*mailboxes_, account_, "Drafts")), listing[3]);
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM mailboxes"), 3);
  EXPECT_TRUE(remember_listed_mailboxes(*mailboxes_, {}).empty());
}

TEST_F(MailboxesTest, SameNameUnderTwoAccountsIsTwoRows) {
  const Uuid other = add_account("bob@example.org");
  const Uuid a = add_mailbox(account_, "INBOX");
  const Uuid b = add_mailbox(other, "INBOX");
  EXPECT_NE(a, b);
  // The fingerprints differ although the name is the same, so the account goes into the
  // fingerprint as well. Equal folder names of two accounts cannot be recognised in the table.
  EXPECT_EQ(query_int(db_, "SELECT count(DISTINCT remote_identifier_fp) FROM mailboxes"), 2);
}

TEST_F(MailboxesTest, UidValidityIsRecordedThenResetOnChange) {
  MailboxRecord record = mailbox_record(account_, "INBOX");
  record.last_uid = 12;
  ASSERT_TRUE(upsert_mailbox(*mailboxes_, record).has_value());
  const Uuid mailbox = (*find_mailbox_by_remote_name(*mailboxes_, account_, "INBOX"))->id;

  // The first value for a folder that had none is no change: the result is false, and the last UID
  // of 12 is kept.
  EXPECT_EQ(record_uid_validity(*mailboxes_, mailbox, 100, 5), false);
  EXPECT_EQ(get_mailbox(*mailboxes_, mailbox)->last_uid, 12u);
  EXPECT_EQ(get_mailbox(*mailboxes_, mailbox)->uid_validity, 100u);
  // Gives the folder real progress, so that the empty columns after the change come from the reset
  // and not from never having been set.
  ASSERT_TRUE(record_sync_progress(*mailboxes_, mailbox, 30, 77, 6).has_value());
  EXPECT_EQ(get_mailbox(*mailboxes_, mailbox)->sync_state, MailboxSyncState::Synced);

  auto old_message = message_record(account_, mailbox, 3, std::string("<old@example.org>"));
  old_message.subject = "Old message";
  ASSERT_TRUE(upsert_message(*messages_, old_message).has_value());

  log::CaptureForTesting capture;
  // 200 in place of 100 means that the server has numbered its messages anew. The old UIDs are
  // then worthless, so the progress is cleared and the folder is marked for reconciliation.
  EXPECT_EQ(record_uid_validity(*mailboxes_, mailbox, 200, 7), true);
  auto reset = get_mailbox(*mailboxes_, mailbox);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->uid_validity, 200u);
  EXPECT_FALSE(reset->last_uid.has_value());
  EXPECT_FALSE(reset->highest_mod_sequence.has_value());
  EXPECT_EQ(reset->sync_state, MailboxSyncState::NeedsReconciliation);
  EXPECT_EQ(reset->updated_at, 7);
  auto event = capture.find("store.mailboxes.uid_validity_changed — cached UIDs invalidated, rows kept");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->level, log::Level::Warn);
  EXPECT_EQ(event->field("mailbox"), mailbox.to_string());

  // The row is kept, but no longer matched by its stale UID: a new message
  // with the reused UID gets a row of its own.
  auto kept = get_message(*messages_, old_message.id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->remote_uid.has_value());
  auto newcomer = message_record(account_, mailbox, 3, std::string("<new@example.org>"));
  newcomer.subject = "New message";
  auto upserted = upsert_message(*messages_, newcomer);
  ASSERT_TRUE(upserted.has_value());
  EXPECT_EQ(upserted->second, UpsertOutcome::Inserted);
  EXPECT_EQ(get_message(*messages_, old_message.id)->subject, "Old message");
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM messages"), 2);

  // The same value again changes nothing.
  EXPECT_EQ(record_uid_validity(*mailboxes_, mailbox, 200, 8), false);
  // Still 7, although the call passed 8: a repeated value does not even touch the update time.
  EXPECT_EQ(get_mailbox(*mailboxes_, mailbox)->updated_at, 7);
}

TEST_F(MailboxesTest, MissingMailboxes) {
  const Uuid nowhere = new_uuid_v4();
  auto missing = get_mailbox(*mailboxes_, nowhere);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, MailErrorKind::MailboxStateInvalid);
  EXPECT_EQ(missing.error().message, "This folder is no longer in the local database.");
  EXPECT_EQ(missing.error().diagnostic, "store.mailboxes.not_found");
  // In SQL, an update that matches no row succeeds silently. The three record functions have to
  // notice this and report the missing folder instead.
  EXPECT_EQ(record_uid_validity(*mailboxes_, nowhere, 1, 1).error().diagnostic, "store.mailboxes.not_found");
  EXPECT_EQ(record_sync_progress(*mailboxes_, nowhere, 1, 1, 1).error().diagnostic, "store.mailboxes.not_found");
  EXPECT_EQ(record_sync_error(*mailboxes_, nowhere, 1).error().diagnostic, "store.mailboxes.not_found");
  // Looking up a name is different: not finding it is a normal answer, a success without a folder.
  EXPECT_FALSE(find_mailbox_by_remote_name(*mailboxes_, account_, "Nowhere")->has_value());
}

TEST_F(MailboxesTest, StoredColumnsAreDecodedByTheirRules) {
  const Uuid mailbox = add_mailbox(account_, "INBOX");
  struct Case {
    const char* set;
    const char* diagnostic;  // nullptr: reads
  };
  // The cases sit on the edges of each rule. A UID validity of 4294967295, the largest 32-bit
  // number, still reads, while 4294967296 and -1 do not. Names of variants must match to the
  // letter, so lower case or a trailing space is refused. Odd delimiters and missing attributes
  // are let through.
  const Case cases[] = {
      {"uid_validity = -1", "store.mailboxes.uid_validity_out_of_range"},
      {"uid_validity = 4294967296", "store.mailboxes.uid_validity_out_of_range"},
      {"last_uid = 4294967296", "store.mailboxes.last_uid_out_of_range"},
      {"highest_mod_sequence = -5", "store.mailboxes.modseq_out_of_range"},
      {"uid_validity = 4294967295", nullptr},
      {"special_use = 'inbox'", "store.mailboxes.variant_decode_failed"},
      {"sync_state = 'Synced '", "store.mailboxes.variant_decode_failed"},
      {"delimiter = './'", nullptr},
      {"delimiter = ''", nullptr},
      {"attributes_sealed = NULL", nullptr},
  };
  for (const auto& c : cases) {
    // Each change is undone after its read, so no case builds on the one before. The read has to
    // happen inside the callback, while the changed value is still there.
    with_rolled_back_update(db_, std::string("UPDATE mailboxes SET ") + c.set, {},
                            [&] { expect_read_outcome(get_mailbox(*mailboxes_, mailbox), c.diagnostic, c.set); });
  }

  exec_sql(db_, "UPDATE mailboxes SET delimiter = './', attributes_sealed = NULL");
  auto read = get_mailbox(*mailboxes_, mailbox);
  ASSERT_TRUE(read.has_value());
  // Of a stored delimiter only the first character counts, so "./" reads as '.'; an empty text, as
  // below, reads as no delimiter.
  EXPECT_EQ(read->delimiter, U'.');
  EXPECT_TRUE(read->attributes.empty());
  exec_sql(db_, "UPDATE mailboxes SET delimiter = ''");
  EXPECT_FALSE(get_mailbox(*mailboxes_, mailbox)->delimiter.has_value());

  // An upsert always writes the attribute column, "[]" for an empty list.
  MailboxRecord again = mailbox_record(account_, "INBOX");
  again.attributes = {};
  // A delimiter outside ASCII takes two bytes in UTF-8. It comes back whole only if the store
  // handles it as a character and not as a single byte.
  again.delimiter = U'·';
  ASSERT_TRUE(upsert_mailbox(*mailboxes_, again).has_value());
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM mailboxes WHERE attributes_sealed IS NOT NULL"), 1);
  EXPECT_EQ(get_mailbox(*mailboxes_, mailbox)->delimiter, U'·');
}

TEST_F(MailboxesTest, OversizedModSequenceIsNotWritten) {
  MailboxRecord record = mailbox_record(account_, "INBOX");
  // This is 2^63, one more than the largest signed 64-bit integer SQLite can store. Converted
  // without a check it would turn negative, so it is refused before a row is written.
  record.highest_mod_sequence = 9223372036854775808ull;
  auto refused = upsert_mailbox(*mailboxes_, record);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().diagnostic, "store.mailboxes.modseq_out_of_range");
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM mailboxes"), 0);
}

}  // namespace
}  // namespace larkspine::mail::store::testing
