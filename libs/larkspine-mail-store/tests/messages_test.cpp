/*
 * Exercises the message store end to end: messages go in through single and batch upserts, then
 * come back through reads by id, by mailbox listing, by remote UID and by full-text search. Raw
 * SQL looks beneath that interface at the row table and at the search index, which have to change
 * together, or not at all when a step fails. Tests that need damaged or unusual state make it with
 * SQL as well, since the upsert would refuse it. The plain tests without a fixture cover the JSON
 * forms, the search expression builders and the cutting of batches into chunks, none of which need
 * a database.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/store/search.hpp"
#include "sql/sealing.hpp"
#include "sql/statement.hpp"
#include "store_fixture.hpp"

namespace larkspine::mail::store::testing {
namespace {

// Gives each test a fresh account with one mailbox, so that record counts over a whole table can
// be written as plain numbers.
class MessagesTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base set-up goes first: the account and mailbox rows are written to the store it
    // prepares, and the mailbox row refers to the account's id.
    StoreTest::SetUp();
    account_ = add_account();
    inbox_ = add_mailbox(account_, "INBOX");
  }

  // Hands back the outcome and, on request, the id of the row that was written, which differs from
  // the record's own id when an existing row matched. On failure the expectation marks the test as
  // failed, Inserted is returned as a filler and row_id stays untouched.
  UpsertOutcome upsert(const MessageRecord& record, Uuid* row_id = nullptr) {
    auto result = upsert_message(*messages_, record);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().diagnostic.value_or(""));
    if (!result) return UpsertOutcome::Inserted;
    if (row_id != nullptr) *row_id = result->first;
    return result->second;
  }

  // Closes the database and opens the file again, with a messages store only.
  bool reopen_messages() {
    // The old handles go before the second open, so what is read afterwards comes from the file
    // and not from state held by the earlier connection. The same master key is used again,
    // because the sealed columns open under no other.
    close_all();
    auto reopened = open_database(dir_->path() / "data", key_view(master_));
    if (!reopened) return false;
    db_ = *reopened;
    messages_.emplace(new_messages_store(db_, key_view(master_)));
    return true;
  }

  // Counts by the message_id column and not by rowid, so an entry left behind under a different
  // rowid is counted too.
  std::int64_t index_rows(const Uuid& id) {
    return *query_int(db_, "SELECT count(*) FROM message_search WHERE message_id = ?1", {id.to_string()});
  }

  Uuid account_;
  Uuid inbox_;
};

TEST_F(MessagesTest, InsertedMessageReadsBackEqual) {
  MessageRecord record = message_record(account_, inbox_, 5, std::string("<a@example.org>"));
  record.reply_to = {new_mailbox_address(std::string("Lists"), "list", "example.org")};
  record.references = {"<r1@example.org>", "<r2@example.org>"};
  record.in_reply_to = "<r2@example.org>";
  record.recipients.cc = {new_mailbox_address(std::nullopt, "cc", "example.org")};
  record.recipients.bcc = {new_mailbox_address(std::nullopt, "bcc", "example.org")};
  // The order is seen, answered, flagged, deleted, draft, then the keywords. The sum over the
  // clear columns below is therefore 1*1000 + 1*100 + 0*10 + 0 = 1100; answered is true here but
  // has no part in it.
  record.flags = Flags{true, true, true, false, false, {"$Label1", "Work"}};
  record.has_attachments = true;
  record.remote_revision = 77;
  ASSERT_EQ(upsert(record), UpsertOutcome::Inserted);

  auto read = get_message(*messages_, record.id);
  ASSERT_TRUE(read.has_value()) << read.error().diagnostic.value_or("");
  EXPECT_EQ(*read, record);
  EXPECT_EQ(find_by_remote_uid(*messages_, inbox_, 5)->value(), record);

  // answered and the keywords stay sealed; four flags are repeated in the clear.
  EXPECT_EQ(
      query_int(db_, "SELECT flag_seen * 1000 + flag_flagged * 100 + flag_deleted * 10 + flag_draft FROM messages"),
      1100);
  // Computing the fingerprint again from the same account and Message-ID has to give the stored
  // text. A value that changed from call to call could not be used to match a row.
  EXPECT_EQ(query_text(db_, "SELECT message_id_fp FROM messages"),
            message_id_fingerprint(*messages_, account_, "<a@example.org>"));
}

TEST_F(MessagesTest, UpsertMatchesByUidThenByMessageId) {
  MessageRecord first = message_record(account_, inbox_, 10, std::string("<same@example.org>"));
  ASSERT_EQ(upsert(first), UpsertOutcome::Inserted);

  // Same UID: the row keeps its id and created_at; the record's own id is found nowhere.
  MessageRecord by_uid = message_record(account_, inbox_, 10, std::string("<same@example.org>"));
  by_uid.subject = "Changed subject";
  // A value unlike the first record's, so that the check on created_at below would notice an
  // update that copied it.
  by_uid.created_at = 5;
  // A missing body in the new version has to clear the stored one; the update replaces the content
  // and does not merge it with what was there.
  by_uid.body.reset();
  Uuid row;
  ASSERT_EQ(upsert(by_uid, &row), UpsertOutcome::MatchedByUid);
  EXPECT_EQ(row, first.id);
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM messages WHERE id = ?1", {by_uid.id.to_string()}), 0);
  EXPECT_EQ(index_rows(by_uid.id), 0);
  auto stored = get_message(*messages_, first.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->subject, "Changed subject");
  EXPECT_EQ(stored->created_at, first.created_at);
  EXPECT_FALSE(stored->body.has_value());

  // Same Message-ID in another mailbox of the account: a new row.
  const Uuid archive = add_mailbox(account_, "Archive");
  ASSERT_EQ(upsert(message_record(account_, archive, 11, std::string("<same@example.org>"))), UpsertOutcome::Inserted);

  // Neither a UID nor a Message-ID: always inserted.
  ASSERT_EQ(upsert(message_record(account_, inbox_, std::nullopt)), UpsertOutcome::Inserted);
  ASSERT_EQ(upsert(message_record(account_, inbox_, std::nullopt)), UpsertOutcome::Inserted);
  // A missing Message-ID is stored as NULL in both columns. Were it stored as the fingerprint of
  // some shared value, the second of these two messages could match the first.
  EXPECT_EQ(query_int(db_,
                      "SELECT count(*) FROM messages WHERE message_id_fp IS NULL AND "
                      "message_id_header_sealed IS NULL"),
            2);
  // Four rows: the first message, the copy in Archive and the two without identifiers. The rewrite
  // by UID added none, and the index has to agree with the same count.
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM messages"), 4);
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM message_search"), 4);
}

// The Message-ID finds only a row stored before its UID was known; two
// copies of one message in one folder (a list post that also came directly)
// are two rows, each keeping its own UID.
TEST_F(MessagesTest, MessageIdMatchesOnlyARowWithoutUid) {
  // One upsert and the outcome it must report, with the UID left out where the message is written
  // before its UID is known.
  struct Step {
    std::optional<std::uint32_t> uid;
    UpsertOutcome outcome;
  };
  // The name serves as the trace label and as the name of the case's own mailbox, which keeps the
  // copies of one case from matching those of another: all cases share one Message-ID.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::int64_t> stored_uids;  // ascending; -1 for a row without UID
  };
  const Case cases[] = {
      {"two UIDs", {{20, UpsertOutcome::Inserted}, {21, UpsertOutcome::Inserted}}, {20, 21}},
      {"no UID, then its UID",
       {{std::nullopt, UpsertOutcome::Inserted}, {30, UpsertOutcome::MatchedByMessageId}},
       {30}},
      {"the same UID again", {{40, UpsertOutcome::Inserted}, {40, UpsertOutcome::MatchedByUid}}, {40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid folder = add_mailbox(account_, c.name);
    std::vector<Uuid> rows;
    for (const Step& step : c.steps) {
      MessageRecord record = message_record(account_, folder, step.uid, std::string("<post@lists.example>"));
      // The subject carries the UID of the write, 0 for none, so the content shows which write a
      // row came from. In the second case the row starts as "Copy 0" and must end as "Copy 30"
      // with UID 30.
      record.subject = "Copy " + std::to_string(step.uid.value_or(0));
      Uuid row;
      EXPECT_EQ(upsert(record, &row), step.outcome);
      // One id per step, not per row: where a step matched an existing row, the same id appears
      // twice.
      rows.push_back(row);
    }
    std::vector<std::int64_t> uids;
    auto listed = list_by_mailbox(*messages_, folder, 10, 0);
    ASSERT_TRUE(listed.has_value());
    for (const MessageRecord& record : *listed) {
      uids.push_back(record.remote_uid ? static_cast<std::int64_t>(*record.remote_uid) : -1);
      // Each row holds the copy of its own UID.
      EXPECT_EQ(record.subject, "Copy " + std::to_string(record.remote_uid.value_or(0)));
    }
    // The listing goes by date and then by id, neither of which follows the UID, so the UIDs are
    // sorted before the comparison.
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, c.stored_uids);
    EXPECT_EQ(query_int(db_, "SELECT count(*) FROM message_search WHERE mailbox_id = ?1", {folder.to_string()}),
              static_cast<std::int64_t>(c.stored_uids.size()));
    // Two stored UIDs mean that both steps inserted. Then rows[i] belongs to stored_uids[i],
    // because the steps wrote 20 before 21 and the expected list is ascending.
    if (c.stored_uids.size() == 2) {
      // Each copy is found by its own UID.
      for (std::size_t i = 0; i < 2; ++i) {
        auto found = find_by_remote_uid(*messages_, folder, static_cast<std::uint32_t>(c.stored_uids[i]));
        ASSERT_TRUE(found.has_value() && found->has_value());
        EXPECT_EQ((*found)->id, rows[i]);
      }
    }
  }
}

TEST_F(MessagesTest, IndexFollowsTheRow) {
  MessageRecord record = message_record(account_, inbox_, 1);
  ASSERT_EQ(upsert(record), UpsertOutcome::Inserted);
  // With a single message stored, the queries on the index can do without a condition. Sender and
  // recipients are indexed as readable text with the display name in front, or as the bare address
  // where there is no name.
  EXPECT_EQ(query_text(db_, "SELECT sender FROM message_search"), "Grace Hopper <grace@navy.example>");
  EXPECT_EQ(query_text(db_, "SELECT recipients FROM message_search"), "ada@example.org");
  EXPECT_EQ(query_text(db_, "SELECT attachment_names FROM message_search"), "");

  // The same mailbox and UID, so this rewrites the first row. The index entry has to stay under
  // the first record's id, and the old subject and body must be gone from it.
  MessageRecord second = message_record(account_, inbox_, 1);
  second.subject = "Second version";
  second.body.reset();
  second.recipients.cc = {new_mailbox_address(std::string("Bob"), "bob", "example.org")};
  ASSERT_EQ(upsert(second), UpsertOutcome::MatchedByUid);
  EXPECT_EQ(index_rows(record.id), 1);
  EXPECT_EQ(query_text(db_, "SELECT subject FROM message_search"), "Second version");
  EXPECT_EQ(query_text(db_, "SELECT body FROM message_search"), "");
  // To and Cc share one index column, joined by a space.
  EXPECT_EQ(query_text(db_, "SELECT recipients FROM message_search"), "ada@example.org Bob <bob@example.org>");

  // A failing index write undoes the row write of the same call.
  exec_sql(db_, "ALTER TABLE message_search RENAME TO message_search_away");
  // With the table renamed, the upsert fails when it clears the old index entry. The diagnostic
  // tells that step apart from a failure to write the new one.
  MessageRecord third = message_record(account_, inbox_, 1);
  third.subject = "Third version";
  auto failed = upsert_message(*messages_, third);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().diagnostic, "store.search.clear_failed");
  exec_sql(db_, "ALTER TABLE message_search_away RENAME TO message_search");
  // Read after the index table has its name back: row and index must both still hold the second
  // version, which shows that neither half of the failed call was kept.
  EXPECT_EQ(get_message(*messages_, record.id)->subject, "Second version");
  EXPECT_EQ(query_text(db_, "SELECT subject FROM message_search"), "Second version");
  // A transaction left open by the failed call would take in the statements that follow on this
  // connection.
  EXPECT_FALSE(in_transaction(db_->lock().get()));

  // Plain SQL, past the store's functions: the entry has to disappear through the delete trigger
  // in the database itself.
  exec_sql(db_, "DELETE FROM messages");
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM message_search"), 0);
}

// Search and the delete trigger pair an index entry with its row by rowid:
// the pairing must survive rowid gaps and a VACUUM, or a deleted message's
// text would stay behind in the index.
TEST_F(MessagesTest, IndexEntriesStayPairedWithTheirRowsAcrossVacuum) {
  std::vector<MessageRecord> records;
  for (std::uint32_t uid = 1; uid <= 4; ++uid) {
    records.push_back(message_record(account_, inbox_, uid));
    records.back().subject = "pairing" + std::to_string(uid);
    ASSERT_EQ(upsert(records.back()), UpsertOutcome::Inserted);
  }
  // Removing the first row leaves a gap at the start of the rowids. VACUUM may renumber the rows
  // of a table that has no explicit integer primary key, which would shift the remaining three
  // against their index entries.
  exec_sql(db_, "DELETE FROM messages WHERE id = ?1", {records[0].id.to_string()});
  exec_sql(db_, "VACUUM");
  // The join asks for the same rowid and the same message id. A shifted rowid would still find
  // some entry, but one with a different id, and the count would fall below 3.
  EXPECT_EQ(query_int(db_,
                      "SELECT count(*) FROM messages m JOIN message_search s ON s.rowid = m.rowid "
                      "AND s.message_id = m.id"),
            3);

  // The trigger runs once more after the VACUUM; with shifted rowids it would remove another
  // message's entry or none.
  exec_sql(db_, "DELETE FROM messages WHERE id = ?1", {records[1].id.to_string()});
  EXPECT_EQ(index_rows(records[1].id), 0);
  records[2].subject = "rewritten";
  // A rewrite has to find and replace its own entry after the VACUUM as well, hence exactly one
  // afterwards.
  ASSERT_EQ(upsert(records[2]), UpsertOutcome::MatchedByUid);
  EXPECT_EQ(index_rows(records[2].id), 1);
  // The query's fields are account, mailbox, match expression, earliest date, latest date and
  // limit. The hit has to lead back to the fourth record, whose subject is "pairing4".
  auto found = search_message_ids(*messages_, {account_, inbox_, build_free_text_expression("pairing4"), {}, {}, 10});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::vector<Uuid>{records[3].id});
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM message_search"), 2);
}

TEST_F(MessagesTest, FailedUpsertsLeaveNothingBehind) {
  MessageRecord huge = message_record(account_, inbox_, 1);
  // This is 2^63, one more than the largest signed 64-bit integer, which is the widest integer
  // SQLite stores. The value is refused instead of wrapping round to a negative size.
  huge.size_bytes = 9223372036854775808ull;
  log::CaptureForTesting capture;
  auto too_big = upsert_message(*messages_, huge);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().diagnostic, "store.messages.size_out_of_range");
  // The refused value is logged in its unsigned digits, so the log shows what was passed in.
  EXPECT_EQ(capture.find("store.messages.integer_out_of_range")->field("value"), "9223372036854775808");

  // The mailbox id belongs to no mailbox, so the foreign key refuses the row. Neither table may
  // keep anything from this attempt or from the one before.
  auto orphan = upsert_message(*messages_, message_record(account_, new_uuid_v4(), 1));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().diagnostic, "store.messages.insert_failed");
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM message_search"), 0);

  MessageRecord stored = message_record(account_, inbox_, 2);
  ASSERT_EQ(upsert(stored), UpsertOutcome::Inserted);
  // Breaks the id of the one stored row. The next upsert matches it by UID 2, but has to return
  // the row's id and cannot parse it, so the call fails after a match was found and still has to
  // close its transaction.
  exec_sql(db_, "UPDATE messages SET id = 'not-a-uuid'");
  auto unparseable = upsert_message(*messages_, message_record(account_, inbox_, 2));
  ASSERT_FALSE(unparseable.has_value());
  EXPECT_EQ(unparseable.error().diagnostic, "store.messages.id_unparseable");
  EXPECT_FALSE(in_transaction(db_->lock().get()));
}

TEST_F(MessagesTest, ListingOrderWindowAndDeletedRows) {
  std::vector<Uuid> same_date;
  for (int i = 0; i < 3; ++i) {
    MessageRecord record = message_record(account_, inbox_, 100 + i);
    // Three equal dates force the second sort key to decide.
    record.date_received = 5000;
    same_date.push_back(record.id);
    ASSERT_EQ(upsert(record), UpsertOutcome::Inserted);
  }
  MessageRecord newest = message_record(account_, inbox_, 200);
  newest.date_received = 9000;
  ASSERT_EQ(upsert(newest), UpsertOutcome::Inserted);
  MessageRecord hidden = message_record(account_, inbox_, 300);
  // The latest date of all: if the listing ignored deleted_at, this row would come first and not
  // merely somewhere in the list.
  hidden.date_received = 9999;
  ASSERT_EQ(upsert(hidden), UpsertOutcome::Inserted);
  exec_sql(db_, "UPDATE messages SET deleted_at = 1 WHERE id = ?1", {hidden.id.to_string()});

  auto listed = list_by_mailbox(*messages_, inbox_, 10, 0);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].id, newest.id);
  // Rows of one date are listed by the ascending text of their id, so the expected ids are sorted
  // by the same text form.
  std::sort(same_date.begin(), same_date.end(),
            [](const Uuid& a, const Uuid& b) { return a.to_string() < b.to_string(); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*listed)[1 + i].id, same_date[i]);
  // The limit comes before the offset: of four rows, limit 2 from offset 1 gives two, while the
  // arguments swapped would give one. A limit of 0 means no rows, not an unlimited list.
  EXPECT_EQ(list_by_mailbox(*messages_, inbox_, 2, 1)->size(), 2u);
  EXPECT_TRUE(list_by_mailbox(*messages_, inbox_, 0, 0)->empty());
  EXPECT_FALSE(find_by_remote_uid(*messages_, inbox_, 300)->has_value());
  // Reading by id takes no notice of deleted_at, unlike the listing and the plain UID lookup.
  EXPECT_TRUE(get_message(*messages_, hidden.id).has_value());
  // The lookup that takes a removed row too.
  EXPECT_EQ(find_by_remote_uid_or_removed(*messages_, inbox_, 300)->value().id, hidden.id);
  EXPECT_EQ(find_by_remote_uid_or_removed(*messages_, inbox_, 200)->value().id, newest.id);
  EXPECT_FALSE(find_by_remote_uid_or_removed(*messages_, inbox_, 301)->has_value());

  // An unknown id is an error here, with a text fit to show to a user, while the UID lookups
  // report a missing row as an empty value inside a successful result.
  auto missing = get_message(*messages_, new_uuid_v4());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, MailErrorKind::MailboxStateInvalid);
  EXPECT_EQ(missing.error().message, "This message is no longer in the local database.");
  EXPECT_EQ(missing.error().diagnostic, "store.messages.not_found");
}

// A row that no longer decodes fails its own get; the list and the UID lookup
// skip it (logged with its id and the error's code) and go on with the others.
TEST_F(MessagesTest, StoredRowsAreDecodedByTheirRules) {
  MessageRecord record = message_record(account_, inbox_, 1);
  record.date_received = 2000;  // listed between the other two
  ASSERT_EQ(upsert(record), UpsertOutcome::Inserted);
  MessageRecord other = message_record(account_, inbox_, 2);
  other.date_received = 3000;
  ASSERT_EQ(upsert(other), UpsertOutcome::Inserted);
  MessageRecord third = message_record(account_, inbox_, 3);
  third.date_received = 1000;
  ASSERT_EQ(upsert(third), UpsertOutcome::Inserted);
  const std::string id = record.id.to_string();
  const std::string other_id = other.id.to_string();
  // Flags that open but are not the flags' JSON.
  auto sealed_garbage =
      detail::seal_value(messages_->domain_key.view(), "message", "flags", record.id, "{\"seen\":tru");
  // The text was sealed with the store's own key for this very row and column, so opening it
  // succeeds and the failure can come only from parsing the cut-off JSON.
  ASSERT_TRUE(sealed_garbage.has_value());
  // The sealed bytes go into the SQL text as a blob literal, which takes two hex digits per byte,
  // high half first: a byte of 163 becomes A3.
  std::string garbage_hex;
  for (const unsigned char byte : *sealed_garbage) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    garbage_hex += kHex[byte >> 4];
    garbage_hex += kHex[byte & 15];
  }

  // One damage, written as the SET part of an UPDATE. Listing and reading by id share their
  // diagnostics except where the row cannot be read at all: a NULL in recipients_sealed is
  // row_failed in the list's log event and get_failed from the get.
  struct Case {
    std::string set;
    const char* diagnostic;  // nullptr: reads
    const char* get_diagnostic;
  };
  // 4294967296 is 2^32, one past the largest 32-bit UID. The subject taken from the other row is
  // intact sealed data but belongs to another row id, so it must not open here; otherwise fields
  // could be exchanged between rows unnoticed.
  const std::vector<Case> cases = {
      {"reply_to_sealed = NULL, references_sealed = NULL, body_sealed = NULL", nullptr, nullptr},
      {"recipients_sealed = NULL", "store.messages.row_failed", "store.messages.get_failed"},
      {"remote_uid = 4294967296", "store.messages.uid_out_of_range", "store.messages.uid_out_of_range"},
      {"remote_uid = -1", "store.messages.uid_out_of_range", "store.messages.uid_out_of_range"},
      {"size_bytes = -1", "store.messages.size_out_of_range", "store.messages.size_out_of_range"},
      {"body_state = 'downloaded'", "store.messages.variant_decode_failed", "store.messages.variant_decode_failed"},
      {"thread_id = 'x'", "store.messages.thread_id_unparseable", "store.messages.thread_id_unparseable"},
      {"subject_sealed = (SELECT subject_sealed FROM messages WHERE id = '" + other_id + "')",
       "store.messages.crypto_failed", "store.messages.crypto_failed"},
      {"body_sealed = X'00FF7B7D'", "store.messages.crypto_failed", "store.messages.crypto_failed"},
      {"flags_sealed = X'" + garbage_hex + "'", "store.messages.json_decode_failed",
       "store.messages.json_decode_failed"},
      {"subject_sealed = in_reply_to_sealed", nullptr, nullptr},  // both NULL here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // The damage is undone after each case, so every case starts from an intact row. The
    // assertions run in a lambda: a failed ASSERT or the return below ends that case and not the
    // whole test.
    with_rolled_back_update(db_, "UPDATE messages SET " + c.set + " WHERE id = ?1", {id}, [&] {
      expect_read_outcome(get_message(*messages_, record.id), c.get_diagnostic, c.set);
      // Starts after the get, so the events it holds come from the listing and the UID lookup.
      log::CaptureForTesting capture;
      auto listed = list_by_mailbox(*messages_, inbox_, 10, 0);
      ASSERT_TRUE(listed.has_value());
      std::vector<Uuid> ids;
      for (const MessageRecord& row : *listed) ids.push_back(row.id);
      // In the two remote_uid cases the row no longer carries UID 1, so this lookup finds nothing
      // to skip; the event checked below then comes from the listing.
      auto found = find_by_remote_uid(*messages_, inbox_, 1);
      ASSERT_TRUE(found.has_value());
      if (c.diagnostic == nullptr) {
        // Newest first: dates 3000, 2000 and 1000. Without the damaged middle row the two outer
        // ones must remain in that order.
        EXPECT_EQ(ids, (std::vector<Uuid>{other.id, record.id, third.id}));
        EXPECT_TRUE(found->has_value());
        EXPECT_FALSE(capture.find("store.messages.unreadable_row_skipped").has_value());
        return;
      }
      EXPECT_EQ(ids, (std::vector<Uuid>{other.id, third.id}));
      EXPECT_FALSE(found->has_value());
      const auto event = capture.find("store.messages.unreadable_row_skipped");
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(event->level, log::Level::Warn);
      EXPECT_EQ(event->field("row"), id);
      EXPECT_EQ(event->field("error"), c.diagnostic);
      EXPECT_FALSE(capture.contains_text("Quarterly budget") || capture.contains_text("Grace Hopper"))
          << "no field of the message is logged";
    });
  }

  // NULL optional columns read as empty lists and no body.
  exec_sql(db_,
           "UPDATE messages SET reply_to_sealed = NULL, references_sealed = NULL, body_sealed = NULL WHERE id = ?1",
           {id});
  auto read = get_message(*messages_, record.id);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->reply_to.empty());
  EXPECT_TRUE(read->references.empty());
  EXPECT_FALSE(read->body.has_value());

  // An upper-case id still opens its fields: they are bound to the canonical text.
  exec_sql(db_, "UPDATE messages SET id = upper(id) WHERE id = ?1", {id});
  auto upper = list_by_mailbox(*messages_, inbox_, 10, 0);
  ASSERT_TRUE(upper.has_value());
  // Three rows mean that the upper-case one was not skipped; had its fields failed to open, the
  // listing would still succeed, but with two.
  EXPECT_EQ(upper->size(), 3u);
}

TEST_F(MessagesTest, HandlesOnManyThreadsShareTheOneConnection) {
  std::vector<std::thread> threads;
  // The workers only count their failures, and the main thread does the asserting after the join.
  // Atomic, because four threads add to it.
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The UIDs are 0 to 19, 100 to 119, 200 to 219 and 300 to 319. No two threads share one,
        // so each upsert inserts and 4 * 20 = 80 rows are expected, with as many index entries and
        // queued changes.
        auto record = message_record(account_, inbox_, static_cast<std::uint32_t>(t * 100 + i));
        if (!upsert_message(*messages_, record)) ++failures;
        if (!enqueue_change(*changes_, account_, change::Delete{record.id}, i)) ++failures;
        if (!list_by_mailbox(*messages_, inbox_, 5, 0)) ++failures;
      }
    });
  }
  // All threads have to be done before the counts are taken; until then rows may still be
  // arriving.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM messages"), 80);
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM message_search"), 80);
  EXPECT_EQ(pending_changes(*changes_, account_, 8, 500)->size(), 80u);
}

TEST(MessageCodecs, ValueFormsAreExact) {
  // The stored text is compared character by character: the order of the keys and the absence of
  // spaces are part of the form.
  EXPECT_EQ(*encode_flags_json(Flags{true, false, true, false, false, {"a\"b"}}),
            R"({"seen":true,"answered":false,"flagged":true,"deleted":false,"draft":false,"keywords":["a\"b"]})");
  // A missing part is written as null, not left out, and an empty text is written as an empty
  // string; the two have to stay distinct.
  EXPECT_EQ(*encode_message_body_json(MessageBody{std::string("hi\n"), std::nullopt}),
            R"({"text":"hi\n","sanitized_html":null})");
  // Every escape, at the ends of the text, side by side and between runs of
  // plain text (which is copied whole); UTF-8 and DEL stay as they are.
  EXPECT_EQ(
      *encode_message_body_json(
          MessageBody{std::string("\"a\\b\bc\f\r\t\x01\x1f \xc3\xa9\x7f end\n"), std::string("<p>\\</p>")}),
      "{\"text\":\"\\\"a\\\\b\\bc\\f\\r\\t\\u0001\\u001f \xc3\xa9\x7f end\\n\",\"sanitized_html\":\"<p>\\\\</p>\"}");
  EXPECT_EQ(*encode_message_body_json(MessageBody{std::string(), std::string("\n")}),
            R"({"text":"","sanitized_html":"\n"})");
  // Long plain runs are scanned a word at a time: an escape at every offset.
  for (const char escaped : {'"', '\\', '\n', '\x1f'}) {
    // Twenty plain characters and one escape give 21 bytes. With words of eight bytes that is two
    // full words and a tail of five, so the 21 positions put the escape at each place within a
    // word and in the tail.
    const std::string plain(20, 'x');
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string text = plain;
      text.insert(at, 1, escaped);
      const std::string escape = escaped == '"'    ? "\\\""
                                 : escaped == '\\' ? "\\\\"
                                 : escaped == '\n' ? "\\n"
                                                   : "\\u001f";
      std::string expected = plain;
      expected.insert(at, escape);
      EXPECT_EQ(*encode_message_body_json(MessageBody{text, std::nullopt}),
                "{\"text\":\"" + expected + "\",\"sanitized_html\":null}")
          << at;
    }
  }
  EXPECT_EQ(*encode_address_list_json({}), "[]");
  EXPECT_EQ(*encode_string_list_json("messages", {}), "[]");
  // The first argument goes into the diagnostic, so the same decoder reports store.mailboxes here
  // and store.messages elsewhere. A number in the list is an error and is not turned into text.
  EXPECT_EQ(decode_string_list_json("mailboxes", "[1]").error().diagnostic, "store.mailboxes.json_decode_failed");
  // White space around and after the array is accepted.
  EXPECT_EQ(*decode_string_list_json("messages", " [\"x\",\"y\"] \n"), (std::vector<std::string>{"x", "y"}));
  // 2^63 - 1 is the largest value that fits the signed column and passes unchanged. A missing
  // number stays missing and does not become 0.
  EXPECT_EQ(to_stored_integer(9223372036854775807ull, "size_out_of_range"), 9223372036854775807ll);
  EXPECT_EQ(to_stored_integer(std::nullopt, "size_out_of_range"), std::nullopt);
}

// --- search ------------------------------------------------------------------------

TEST(SearchExpressions, TermsAndQuoting) {
  // No usable term gives no expression at all, which a search takes as "no text condition". An
  // empty string would reach the index as a malformed query.
  EXPECT_EQ(build_match_expression("sender", ""), std::nullopt);
  EXPECT_EQ(build_match_expression("sender", "   "), std::nullopt);
  // U+3000 is the ideographic space; it separates terms just as an ASCII space does.
  EXPECT_EQ(build_match_expression("sender", "\u3000\u3000"), std::nullopt);
  // The column filter is repeated for each term, because in FTS5 it binds to the phrase right
  // after it and not to the whole AND chain.
  EXPECT_EQ(build_match_expression("sender", "ada  lovelace"), R"(sender:"ada" AND sender:"lovelace")");
  // Inside a quoted FTS5 string a quote is written twice, so a"b" becomes "a""b""". Quoting also
  // turns operator words such as NEAR into ordinary text.
  EXPECT_EQ(quote_fts_term("a\"b\""), "\"a\"\"b\"\"\"");
  EXPECT_EQ(quote_fts_term("NEAR"), "\"NEAR\"");
  // The no-break space, em space and medium mathematical space all split terms, while a hyphen
  // does not: one-two stays a single term.
  EXPECT_EQ(split_search_terms("one\u00a0two").size(), 2u);
  EXPECT_EQ(split_search_terms("one-two").size(), 1u);
  EXPECT_EQ(split_search_terms("\tone\u2003two\u205fthree\n").size(), 3u);

  // Terms without a token character would be empty phrases: they are dropped.
  EXPECT_EQ(build_free_text_expression("Q3 - budget"), R"("Q3" AND "budget")");
  EXPECT_EQ(build_free_text_expression("- -- ***"), std::nullopt);
  // The first term consists of two quotes and nothing else, so it is dropped and only bob remains.
  EXPECT_EQ(build_match_expression("recipients", "\"\" bob"), R"(recipients:"bob")");
  // The arguments are free text, sender and recipients. Free terms carry no column filter and may
  // match anywhere; all parts are joined with AND.
  EXPECT_EQ(build_search_match("ab cd", "ef", ""), R"("ab" AND "cd" AND sender:"ef")");
  EXPECT_EQ(build_search_match("", "", "zoë"), R"(recipients:"zoë")");
  EXPECT_EQ(build_search_match(" ", "-", ""), std::nullopt);
  EXPECT_TRUE(has_token_character("日本"));
  EXPECT_TRUE(has_token_character("(x)"));
  EXPECT_FALSE(has_token_character("—…"));
}

TEST_F(MessagesTest, LocalSearchFindsMessagesByExpression) {
  MessageRecord budget = message_record(account_, inbox_, 1);
  budget.subject = "Q3 - budget \"final\" draft";
  budget.body = MessageBody{std::string("Numbers for the café AND the office"), std::nullopt};
  budget.date_received = 100;
  ASSERT_EQ(upsert(budget), UpsertOutcome::Inserted);
  MessageRecord other = message_record(account_, inbox_, 2);
  other.subject = "Lunch";
  other.body = MessageBody{std::string("NEAR the office"), std::nullopt};
  other.sender = new_mailbox_address(std::string("Bob Builder"), "bob", "example.org");
  other.date_received = 200;
  ASSERT_EQ(upsert(other), UpsertOutcome::Inserted);

  // Leaving out the expression makes a search by date alone. A failed search is recorded as a test
  // failure and handed on as an empty list.
  auto search = [&](std::optional<std::string> match, std::optional<std::int64_t> from = {}) {
    auto ids = search_message_ids(*messages_, {account_, inbox_, std::move(match), from, std::nullopt, 50});
    EXPECT_TRUE(ids.has_value()) << ids.error().diagnostic.value_or("");
    return ids.value_or(std::vector<Uuid>{});
  };
  // The lone hyphen in the query is dropped, so it need not be found in the subject.
  EXPECT_EQ(search(build_free_text_expression("Q3 - budget")), std::vector<Uuid>{budget.id});
  EXPECT_EQ(search(build_free_text_expression("\"final\"")), std::vector<Uuid>{budget.id});
  EXPECT_EQ(search(build_free_text_expression("cafe")), std::vector<Uuid>{budget.id});  // diacritics removed
  // Both messages contain the word, and the newer one, dated 200, comes before the one dated 100.
  EXPECT_EQ(search(build_free_text_expression("office")), (std::vector<Uuid>{other.id, budget.id}));
  EXPECT_EQ(search(build_free_text_expression("NEAR")), std::vector<Uuid>{other.id});
  // AND is searched as a word here. Both bodies mention the office, but only the budget message
  // also contains "and"; read as an operator, the query would be malformed.
  EXPECT_EQ(search(build_free_text_expression("AND office")), std::vector<Uuid>{budget.id});
  EXPECT_EQ(search(build_search_match("office", "bob", "")), std::vector<Uuid>{other.id});
  EXPECT_EQ(search(build_search_match("", "", "ada")), (std::vector<Uuid>{other.id, budget.id}));
  // With an earliest date of 150, the message dated 200 stays and the one dated 100 falls out.
  EXPECT_EQ(search(std::nullopt, 150), std::vector<Uuid>{other.id});
  EXPECT_TRUE(search(build_free_text_expression("nothing-like-this")).empty());

  // An expression not made by the builders goes to the index as it is; the broken quote becomes an
  // error result, not an empty list.
  auto bad = search_message_ids(*messages_, {account_, inbox_, std::string("\"unterminated"), {}, {}, 5});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().diagnostic, "store.search.row_failed");
}

// The index merged into one segment, in the real file, answers every query
// as before: entries replaced by later upserts and entries of deleted rows
// included; and later writes are indexed as usual.
TEST_F(MessagesTest, MergingTheIndexKeepsEveryAnswer) {
  // Counts the segments listed in the FTS5 index's own shadow table, where each segment has its
  // segid.
  const auto segments = [this] { return *query_int(db_, "SELECT count(DISTINCT segid) FROM message_search_idx"); };
  const std::array<std::string, 6> words = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
  std::vector<MessageRecord> records;
  for (std::uint32_t uid = 1; uid <= 40; ++uid) {
    MessageRecord record = message_record(account_, inbox_, uid);
    // Subject and body take different words for most UIDs: UID 1 gets bravo in the subject and,
    // from 5 % 6 = 5, foxtrot in the body. For multiples of 6 both are alpha.
    record.subject = "Note " + words[uid % 6];
    record.body = MessageBody{words[(uid * 5) % 6] + " shared text " + std::to_string(uid), std::nullopt};
    if (uid % 3 == 0) record.sender = new_mailbox_address(std::string("Bob Builder"), "bob", "example.org");
    record.date_received = 1000 + uid;
    ASSERT_EQ(upsert(record), UpsertOutcome::Inserted);  // one commit, one segment
    records.push_back(std::move(record));
  }
  for (MessageRecord& record : records) {
    // UIDs 7, 14, 21, 28 and 35 are rewritten, which leaves outdated terms in older segments; the
    // merge must not bring them back.
    if (*record.remote_uid % 7 != 0) continue;
    record.body = MessageBody{std::string("replaced golf"), std::nullopt};
    ASSERT_EQ(upsert(record), UpsertOutcome::MatchedByUid);
  }
  for (const MessageRecord& record : records) {
    // UIDs 9, 18, 27 and 36 are deleted, so the index also holds entries of rows that are gone.
    if (*record.remote_uid % 9 == 0) exec_sql(db_, "DELETE FROM messages WHERE id = ?1", {record.id.to_string()});
  }

  // The answers are compared by position, so the list is fixed before the first run and the same
  // queries run again after the merge.
  std::vector<LocalSearchQuery> queries;
  for (const std::string& word : words) {
    queries.push_back({account_, inbox_, build_free_text_expression(word), {}, {}, 50});
    queries.push_back({account_, inbox_, build_search_match(word + " shared", "bob", ""), {}, {}, 50});
  }
  for (const char* text : {"shared", "golf", "replaced golf", "alpha bravo", "text 7"}) {
    queries.push_back({account_, inbox_, build_free_text_expression(text), {}, {}, 50});
    // The narrow form starts at 1020, the date of UID 20, and takes five results, so the order and
    // the cut-off are compared along with the set of hits.
    queries.push_back({account_, inbox_, build_free_text_expression(text), 1020, {}, 5});
  }
  const auto answers = [&] {
    std::vector<std::vector<Uuid>> out;
    for (const auto& query : queries) {
      auto ids = search_message_ids(*messages_, query);
      EXPECT_TRUE(ids.has_value());
      out.push_back(ids.value_or(std::vector<Uuid>{}));
    }
    return out;
  };
  const std::vector<std::vector<Uuid>> before = answers();
  EXPECT_EQ(before[0].size(), 4u) << "alpha: notes 6, 12, 24 and 30 (18 and 36 were deleted)";
  // With one segment from the start, the merge would have nothing to do and equal answers would
  // prove nothing.
  ASSERT_GT(segments(), 1);

  ASSERT_TRUE(optimize_search_index(*messages_));
  EXPECT_EQ(segments(), 1);
  EXPECT_EQ(answers(), before);
  // A step reports whether it still had something to merge; after the full merge it must succeed
  // and say no.
  auto again = merge_search_index_step(*db_);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again) << "nothing left to merge";

  MessageRecord late = message_record(account_, inbox_, 99);
  late.body = MessageBody{std::string("hotel shared"), std::nullopt};
  ASSERT_EQ(upsert(late), UpsertOutcome::Inserted);
  EXPECT_EQ(search_message_ids(*messages_, {account_, inbox_, build_free_text_expression("hotel"), {}, {}, 5}),
            std::vector<Uuid>{late.id});
}

// A batch spanning three chunks in which messages fail at different steps:
// before any write, at the row write, and at the index write after the row
// was written. Each fails alone, with its own diagnostic and log event; the
// others of its chunk are kept, with their index entries, in the file.
TEST_F(MessagesTest, BatchUpsertIsolatesFailingMessages) {
  // Bodies of 20 KiB: the text budget cuts the chunks at about 50 messages.
  std::string body;
  while (body.size() < 20 * 1024) body += "filler text ";
  // Each body is 1707 repeats of 12 bytes, 20484 in all. Index i holds UID i + 1, so the failing
  // indexes 3, 60 and 99 are UIDs 4, 61 and 100.
  std::vector<MessageRecord> batch;
  for (std::uint32_t uid = 1; uid <= 120; ++uid) {
    batch.push_back(message_record(account_, inbox_, uid, "<" + std::to_string(uid) + "@example.org>"));
    batch.back().subject = "Batch message " + std::to_string(uid);
    batch.back().body = MessageBody{body, std::nullopt};
  }
  batch[3].size_bytes = 9223372036854775808ull;  // refused before anything is written
  batch[60].mailbox_id = new_uuid_v4();          // the row write fails (foreign key)
  // The index write fails after the row was written: a stray entry holds the row's rowid.
  exec_sql(db_, "CREATE TRIGGER stray_entry AFTER INSERT ON messages WHEN NEW.thread_id = '" +
                    batch[99].thread_id.to_string() +
                    "' BEGIN INSERT INTO message_search (rowid, message_id) VALUES (NEW.rowid, 'stray'); END");
  // Shares mailbox and UID with the first message but falls into the last chunk, so it must match
  // a row that an earlier chunk of the same call has written.
  batch.push_back(message_record(account_, inbox_, 1, std::string("<1@example.org>")));  // rewrites UID 1
  batch.back().subject = "Batch message 1, second version";
  std::vector<std::size_t> chunks;
  // Walks the batch by repeated calls on the remaining tail. The step is read after the body has
  // pushed the new length, so chunks is not empty by then.
  for (std::size_t from = 0; from < batch.size(); from += chunks.back()) {
    chunks.push_back(upsert_chunk_length(std::span(batch).subspan(from)));
  }
  // The 121 messages become indexes 0 to 51, 52 to 103 and 104 to 120. One failure lies in the
  // first chunk and two in the second, so a chunk also has to survive more than one.
  ASSERT_EQ(chunks, (std::vector<std::size_t>{52, 52, 17}));

  log::CaptureForTesting capture;
  const std::vector<UpsertResult> results = upsert_messages(*messages_, batch);
  ASSERT_EQ(results.size(), batch.size());
  // Keyed by position in the batch; an index not listed here has to succeed.
  const std::map<std::size_t, std::string> failures = {
      {3, "store.messages.size_out_of_range"}, {60, "store.messages.insert_failed"}, {99, "store.search.index_failed"}};
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto failure = failures.find(i);
    if (failure == failures.end()) {
      EXPECT_TRUE(results[i].has_value()) << i;
      continue;
    }
    ASSERT_FALSE(results[i].has_value()) << i;
    EXPECT_EQ(results[i].error().diagnostic, failure->second) << i;
  }
  EXPECT_EQ(results[120]->second, UpsertOutcome::MatchedByUid);
  EXPECT_EQ(results[120]->first, results[0]->first);
  EXPECT_TRUE(capture.find("store.messages.insert_failed").has_value());
  EXPECT_TRUE(capture.find("store.search.index_failed").has_value());
  EXPECT_FALSE(in_transaction(db_->lock().get()));

  // Read back from the file itself.
  ASSERT_TRUE(reopen_messages());
  // 121 messages less three failures and one rewrite leave 117 rows, and the index has to hold as
  // many.
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM messages"), 117);
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM message_search"), 117);
  // The trigger's stray entry was written along with the row of index 99 and has to be undone with
  // it.
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM message_search WHERE message_id = 'stray'"), 0);
  for (const std::uint32_t uid : {4u, 61u, 100u}) {
    EXPECT_FALSE((*find_by_remote_uid(*messages_, inbox_, uid)).has_value()) << uid;
  }
  EXPECT_EQ((*find_by_remote_uid(*messages_, inbox_, 1))->subject, "Batch message 1, second version");
  // UID 101 comes right after a failing message in the same chunk, and must be there although its
  // neighbour was undone.
  EXPECT_EQ((*find_by_remote_uid(*messages_, inbox_, 101))->subject, "Batch message 101");
  EXPECT_EQ(query_text(db_, "SELECT message_id FROM message_search WHERE message_search MATCH 'second'"),
            results[0]->first.to_string());
}

// A batch whose commits do not wait for the disk writes what a synced one
// writes, and the connection's later commits are synced again.
TEST_F(MessagesTest, DeferredBatchWritesTheSameAndLeavesLaterCommitsSynced) {
  const auto synchronous = [&] { return query_int(db_, "PRAGMA synchronous").value_or(-1); };
  const std::int64_t before = synchronous();
  // In SQLite 1 is NORMAL and higher values sync more. Starting above 1 gives the comparison after
  // the batch a meaning, and a failed query, read as -1, stops the test here.
  ASSERT_GT(before, 1);
  std::vector<MessageRecord> batch;
  for (std::uint32_t uid = 1; uid <= 40; ++uid) {
    batch.push_back(message_record(account_, inbox_, uid, "<" + std::to_string(uid) + "@example.org>"));
    batch.back().subject = "Deferred " + std::to_string(uid);
  }
  batch.push_back(message_record(account_, inbox_, 7, std::string("<7@example.org>")));  // rewrites UID 7
  batch.back().subject = "Deferred 7, second version";
  const std::vector<UpsertResult> results = upsert_messages(*messages_, batch, BatchSync::Deferred);
  for (std::size_t i = 0; i < results.size(); ++i) ASSERT_TRUE(results[i].has_value()) << i;
  EXPECT_EQ(results.back()->second, UpsertOutcome::MatchedByUid);
  // The setting belongs to the connection and would outlast the batch, so it has to be back at its
  // old value when the call returns.
  EXPECT_EQ(synchronous(), before);

  ASSERT_TRUE(reopen_messages());
  // Of 41 messages one rewrote UID 7, which leaves 40 rows, read from the reopened file.
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM messages"), 40);
  EXPECT_EQ((*find_by_remote_uid(*messages_, inbox_, 7))->subject, "Deferred 7, second version");
  EXPECT_EQ((*find_by_remote_uid(*messages_, inbox_, 40))->subject, "Deferred 40");
}

// A chunk ends at the message count or once its subjects and bodies reach
// the text budget; a message larger than the budget is a chunk of its own.
TEST(UpsertChunks, EndAtTheCountOrTheTextBudget) {
  // Builds a record by text lengths alone; an html length of 0 means no HTML part at all, not an
  // empty one.
  auto with_text = [](std::size_t subject, std::size_t text, std::size_t html) {
    MessageRecord record;
    record.subject = std::string(subject, 's');
    record.body = MessageBody{std::string(text, 't'), html == 0 ? std::nullopt : std::optional(std::string(html, 'h'))};
    return record;
  };
  // Sizes are taken from the constant, so the cases still hold if the budget changes.
  const std::size_t quarter = kUpsertChunkTextBytes / 4;
  struct Case {
    std::string name;
    std::vector<MessageRecord> records;
    std::size_t length;
  };
  // Four quarters reach the budget and end the chunk at 4. In the mixed case a half, a quarter and
  // a quarter of that quarter add up to the same; leaving out the HTML would give 6. A first
  // message over the budget still counts as 1: a length of 0 for a batch with messages would keep
  // a caller that advances by it from moving on.
  const Case cases[] = {
      {"none", {}, 0},
      {"a few small ones", std::vector<MessageRecord>(3, with_text(10, 100, 0)), 3},
      {"many small ones", std::vector<MessageRecord>(kUpsertChunkMessages + 5, with_text(10, 100, 0)),
       kUpsertChunkMessages},
      {"bodies of a quarter budget", std::vector<MessageRecord>(10, with_text(0, quarter, 0)), 4},
      {"subject, text and html all count",
       std::vector<MessageRecord>(10, with_text(quarter / 2, quarter / 4, quarter / 4)), 4},
      {"one over the budget", {with_text(0, 2 * kUpsertChunkTextBytes, 0), with_text(1, 1, 0)}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(upsert_chunk_length(c.records), c.length) << c.name;
}

}  // namespace
}  // namespace larkspine::mail::store::testing
