/*
 * Checks the queue of local changes waiting to be replayed to the mail server: how each change is
 * sealed and read back, in which order changes are listed, and when a row drops out of the
 * listing. Tests queue changes for the fixture's account, list them with an attempt bound and a
 * row limit, then record failures or resolve them. A row is listed only while its attempts are
 * below the bound, so raising the count retires it without deleting it. Damaged rows are made by
 * sealing chosen JSON under the store's own key or by plain SQL.
 */
#include <algorithm>
#include <functional>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/store/error_record.hpp"

#include "sql/statement.hpp"
#include "sql/sealing.hpp"
#include "store_fixture.hpp"

namespace larkspine::mail::store::testing {
namespace {

class ChangeQueueTest : public StoreTest {
 protected:
  // Each test gets an account of its own, added after the base set-up has run.
  void SetUp() override {
    StoreTest::SetUp();
    account_ = add_account();
  }

  // Queues under account_. On failure it records the error and returns a nil id, because a
  // function that returns a value cannot use ASSERT.
  Uuid enqueue(const LocalChange& change, std::int64_t now = 10) {
    auto id = enqueue_change(*changes_, account_, change, now);
    EXPECT_TRUE(id.has_value());
    return id.value_or(Uuid{});
  }

  // Replaces a row's sealed change with the given JSON, sealed as the store seals it.
  void store_change_json(const Uuid& id, std::string_view json) {
    // Uses the handle's own key, the same labels and the row's id, so the value opens normally and
    // any failure comes from the JSON inside.
    auto sealed = detail::seal_value(changes_->domain_key.view(), "change", "change", id, json);
    // An ASSERT here ends only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(sealed.has_value());
    LockedConnection conn = db_->lock();
    auto stmt = Statement::prepare(conn.get(), "UPDATE change_queue SET change_sealed = ?1 WHERE id = ?2");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_blob_text(1, *sealed).has_value());
    ASSERT_TRUE(stmt->bind_text(2, id.to_string()).has_value());
    ASSERT_TRUE(stmt->run().has_value());
  }

  Uuid account_;
};

TEST_F(ChangeQueueTest, EveryVariantReadsBackEqualInQueueOrder) {
  const Uuid m = new_uuid_v4();
  const Uuid box = new_uuid_v4();
  // One change per variant. The first and the last are also compared with their exact JSON below,
  // so their places matter; 4294967295 is the largest 32-bit value.
  const std::vector<LocalChange> changes = {
      change::SetFlag{m, "\\Seen", true},
      change::Move{m, box},
      change::Copy{m, box},
      change::Delete{m},
      change::SaveDraft{m},
      change::CreateFolder{account_, "Projects/2025"},
      change::RenameFolder{box, "Älter"},
      change::DeleteFolder{box},
      change::RemoveReplacedDraft{"Drafts", 7, 4294967295u, "<d1@example.org>"},
  };
  std::vector<Uuid> ids;
  // The times rise from 100, one per change, so the expected order follows from the times alone.
  for (std::size_t i = 0; i < changes.size(); ++i) ids.push_back(enqueue(changes[i], 100 + static_cast<int>(i)));

  auto pending = pending_changes(*changes_, account_, kReplayAttemptBound, kReplayRowLimit);
  ASSERT_TRUE(pending.has_value()) << pending.error().diagnostic.value_or("");
  ASSERT_EQ(pending->size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A new change starts with 0 attempts and no last error.
    EXPECT_EQ((*pending)[i], (QueuedChange{ids[i], account_, changes[i], 0, 100 + static_cast<int>(i), std::nullopt}));
  }
  // The two backslashes in the raw string are the JSON escape of one; the flag itself is \Seen
  // with a single backslash.
  EXPECT_EQ(*encode_local_change_json(changes[0]),
            R"({"SetFlag":{"message_id":")" + m.to_string() + R"(","flag":"\\Seen","value":true}})");
  EXPECT_EQ(*encode_local_change_json(changes.back()),
            R"({"RemoveReplacedDraft":{"mailbox":"Drafts","uid_validity":7,"uid":4294967295,)"
            R"("new_message_id":"<d1@example.org>"}})");
  // The limit of 3 cuts the nine rows short; the next check shows that another account's listing
  // is not affected by them.
  EXPECT_EQ(pending_changes(*changes_, account_, 8, 3)->size(), 3u);
  EXPECT_TRUE(pending_changes(*changes_, add_account("bob@example.org"), 8, 50)->empty());
}

// The UIDVALIDITY a change was queued with travels in the sealed change; rows
// written without it (in either JSON form) still read, as changes without one.
TEST_F(ChangeQueueTest, TheExpectedUidValidityIsOptionalAndOldRowsStillRead) {
  const Uuid m = new_uuid_v4();
  const Uuid box = new_uuid_v4();
  const std::string ms = m.to_string();
  const std::string bs = box.to_string();
  struct Case {
    std::string json;
    LocalChange change;
  };
  // The first three rows carry the field, one of them at the 32-bit maximum. The others leave it
  // out, use the array form or give null, and must all read as a change without a value.
  const std::vector<Case> cases = {
      {R"({"SetFlag":{"message_id":")" + ms + R"(","flag":"\\Seen","value":true,"expected_uid_validity":7}})",
       change::SetFlag{m, "\\Seen", true, 7u}},
      {R"({"Move":{"message_id":")" + ms + R"(","to_mailbox_id":")" + bs + R"(","expected_uid_validity":4294967295}})",
       change::Move{m, box, 4294967295u}},
      {R"({"Delete":{"message_id":")" + ms + R"(","expected_uid_validity":1}})", change::Delete{m, 1u}},
      // As written before the field existed.
      {R"({"SetFlag":{"message_id":")" + ms + R"(","flag":"\\Flagged","value":false}})",
       change::SetFlag{m, "\\Flagged", false, std::nullopt}},
      {R"({"SetFlag":[")" + ms + R"(","\\Answered",true]})", change::SetFlag{m, "\\Answered", true, std::nullopt}},
      {R"({"Move":[")" + ms + R"(",")" + bs + R"("]})", change::Move{m, box, std::nullopt}},
      {R"({"Delete":[")" + ms + R"("]})", change::Delete{m, std::nullopt}},
      {R"({"Delete":{"message_id":")" + ms + R"(","expected_uid_validity":null}})", change::Delete{m, std::nullopt}},
  };
  for (const Case& c : cases) {
    // The new writer writes what it reads (the old forms without the field).
    if (!c.json.contains('[') && !c.json.contains("null")) {
      // A change without the value is written by leaving the key out, not as null: the \Flagged
      // row has to encode to exactly its own text.
      EXPECT_EQ(encode_local_change_json(c.change).value_or(""), c.json);
    }
    auto decoded = decode_local_change_json(c.json);
    ASSERT_TRUE(decoded.has_value()) << c.json;
    EXPECT_EQ(*decoded, c.change) << c.json;
  }
  // This one row is reused for the bad texts below, each replacing the sealed change of the one
  // before.
  const Uuid id = enqueue(change::Delete{m, 99u});
  EXPECT_EQ(pending_changes(*changes_, account_, 8, 50)->front().change, LocalChange(change::Delete{m, 99u}));
  // The texts are a negative number, 4294967296 (one past the 32-bit maximum) and a number given
  // as a string.
  for (const std::string& bad : {R"({"Delete":{"message_id":")" + ms + R"(","expected_uid_validity":-1}})",
                                 R"({"Delete":{"message_id":")" + ms + R"(","expected_uid_validity":4294967296}})",
                                 R"({"Delete":{"message_id":")" + ms + R"(","expected_uid_validity":"7"}})"}) {
    // Unreadable: left out and retired, never read as a change without the value.
    store_change_json(id, bad);
    // The previous round left the row at the bound. Without the reset it would be filtered out by
    // its count, and the new text would never be decoded.
    exec_sql(db_, "UPDATE change_queue SET attempts = 0 WHERE id = ?1", {id.to_string()});
    auto pending = pending_changes(*changes_, account_, 8, 50);
    ASSERT_TRUE(pending.has_value()) << bad;
    EXPECT_TRUE(pending->empty()) << bad;
    EXPECT_EQ(query_int(db_, "SELECT attempts FROM change_queue WHERE id = ?1", {id.to_string()}), kReplayAttemptBound)
        << bad;
  }
}

// A failure of the server's reach keeps the error and not the attempt.
TEST_F(ChangeQueueTest, AnErrorRecordedWithoutAnAttemptLeavesTheCount) {
  const Uuid id = enqueue(change::Delete{new_uuid_v4()});
  const MailError error = with_diagnostic(new_mail_error(MailErrorKind::ImapUnavailable), "imap.connect.timeout");
  // Twenty errors are more than the bound of 8 used elsewhere here, so counting them as attempts
  // would be noticed.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(record_change_error(*changes_, id, error).has_value());
  // With a bound of 1 only rows with 0 attempts are listed, the strictest way to show that none
  // was counted.
  auto listed = pending_changes(*changes_, account_, 1, 50);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().attempts, 0u);
  EXPECT_EQ(listed->front().last_error, error);
  ASSERT_TRUE(resolve_change(*changes_, id).has_value());
  // The row is gone after resolving, so recording an error for it is refused instead of being
  // ignored.
  EXPECT_EQ(record_change_error(*changes_, id, error).error().diagnostic, "store.change_queue.not_found");
}

// Changes of the same second replay in the order they were made (the ids are
// random): marking read then unread must not come back the other way round.
TEST_F(ChangeQueueTest, EqualTimesComeInQueueingOrder) {
  const Uuid m = new_uuid_v4();
  std::vector<Uuid> ids;
  // The flag alternates, so a wrong order would change the final state. Twelve random ids fall
  // into queueing order by chance only once in 479001600 cases (12!), which rules out a sort by
  // id.
  for (int i = 0; i < 12; ++i) ids.push_back(enqueue(change::SetFlag{m, "\\Seen", i % 2 == 0}, 42));
  auto pending = pending_changes(*changes_, account_, 8, 50);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*pending)[i].id, ids[i]) << i;
  // An older change still comes first whatever its place in the table.
  const Uuid older = enqueue(change::Delete{m}, 41);
  EXPECT_EQ(pending_changes(*changes_, account_, 8, 50)->front().id, older);
}

TEST_F(ChangeQueueTest, FailuresCountUpToTheBoundAndStayInTheTable) {
  const Uuid id = enqueue(change::Delete{new_uuid_v4()});
  const MailError error = with_diagnostic(new_mail_error(MailErrorKind::ImapUnavailable), "imap.connect.timeout");
  // The call returns the new count, so the loop sees 1 to 8.
  for (std::uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(record_change_failure(*changes_, id, error), n);
  // The bound is exclusive: 8 attempts are not below 8.
  EXPECT_TRUE(pending_changes(*changes_, account_, 8, 50)->empty());
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM change_queue"), 1);
  // Failures go on being counted past the bound, and the row can still be read when a higher bound
  // is asked for, as the next line does with 10.
  EXPECT_EQ(record_change_failure(*changes_, id, error), 9u);
  auto listed = pending_changes(*changes_, account_, 10, 50);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->front().last_error, error);

  ASSERT_TRUE(resolve_change(*changes_, id).has_value());
  // Both results are kept in variables because the loop below holds pointers to the errors inside
  // them.
  auto resolved_again = resolve_change(*changes_, id);
  auto failed_again = record_change_failure(*changes_, id, error);
  ASSERT_FALSE(resolved_again.has_value());
  ASSERT_FALSE(failed_again.has_value());
  for (const MailError* missing : {&resolved_again.error(), &failed_again.error()}) {
    EXPECT_EQ(missing->diagnostic, "store.change_queue.not_found");
    EXPECT_EQ(missing->message, "This pending change is no longer queued.");
  }
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM change_queue"), 0);
}

// A change that no longer decodes is skipped and retired with its error (its
// attempts at the replay's bound); the changes beside it are listed as ever.
TEST_F(ChangeQueueTest, AnUnreadableChangeIsRetiredAndTheOthersListed) {
  // The times 1, 2 and 3 put the bad row in the middle, so a listing that stopped at it would lose
  // the last change.
  const Uuid before = enqueue(change::Delete{new_uuid_v4()}, 1);
  const Uuid bad = enqueue(change::Delete{new_uuid_v4()}, 2);
  const Uuid after = enqueue(change::Delete{new_uuid_v4()}, 3);
  const std::string m = new_uuid_v4().to_string();
  const std::string readable = R"({"Delete":{"message_id":")" + m + R"("}})";
  struct Case {
    std::string name;
    // Damages the bad row; it runs after the row has been restored to a readable state.
    std::function<void()> spoil;
    std::string diagnostic;  // empty: the row still reads
  };
  // The text is captured by value because the parameter no longer exists when the closure runs;
  // bad outlives the table and is captured by reference.
  const auto json = [&](std::string text) { return [this, &bad, text] { store_change_json(bad, text); }; };
  // The statement has to name the row as ?1, which is bound to the id of the bad row.
  const auto sql = [&](std::string statement) {
    return [this, &bad, statement] { exec_sql(db_, statement, {bad.to_string()}); };
  };
  const std::vector<Case> cases = {
      {"unknown variant", json(R"({"Archive":{"message_id":")" + m + R"("}})"), "json_decode_failed"},
      {"missing field", json(R"({"SetFlag":{"message_id":")" + m + R"(","flag":"\\Seen"}})"), "json_decode_failed"},
      {"wrong type", json(R"({"SetFlag":{"message_id":")" + m + R"(","flag":"\\Seen","value":"yes"}})"),
       "json_decode_failed"},
      {"repeated field", json(R"({"Delete":{"message_id":")" + m + R"(","message_id":")" + m + R"("}})"),
       "json_decode_failed"},
      {"text after the value", json(R"({"Delete":{"message_id":")" + m + R"("}} x)"), "json_decode_failed"},
      {"variant in lower case", json(R"({"delete":{"message_id":")" + m + R"("}})"), "json_decode_failed"},
      {"garbage in the sealed column", sql("UPDATE change_queue SET change_sealed = X'00FF7B7D' WHERE id = ?1"),
       "crypto_failed"},
      {"sealed for another row",
       [&] {
         // The copied value is intact and opens in its own row. Only the different row id makes it
         // fail here.
         exec_sql(db_,
                  "UPDATE change_queue SET change_sealed = (SELECT change_sealed FROM change_queue WHERE id = ?1) "
                  "WHERE id = ?2",
                  {before.to_string(), bad.to_string()});
       },
       "crypto_failed"},
      {"garbage as the last error", sql("UPDATE change_queue SET last_error_sealed = X'7B7D' WHERE id = ?1"),
       "crypto_failed"},
      {"attempts out of range", sql("UPDATE change_queue SET attempts = -1 WHERE id = ?1"), "attempts_out_of_range"},
      {"extra key", json(R"({"Delete":{"message_id":")" + m + R"(","note":"extra"}})"), ""},
      {"array form", json(R"({"Move":[")" + m + R"(",")" + m + R"("]})"), ""},
      {"braced id and spaces", json(R"( {"Delete":{"message_id":"{)" + m + R"(}"}} )"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case left, such as attempts at the bound or a garbage error.
    // Together with the readable change below, it makes each case fail by its own damage only.
    exec_sql(db_, "UPDATE change_queue SET attempts = 0, last_error_sealed = NULL WHERE id = ?1", {bad.to_string()});
    store_change_json(bad, readable);
    c.spoil();
    // Started after the damage is done, so it sees only the events of the listing.
    log::CaptureForTesting capture;
    auto pending = pending_changes(*changes_, account_, kReplayAttemptBound, 50);
    ASSERT_TRUE(pending.has_value()) << pending.error().diagnostic.value_or("");
    std::vector<Uuid> listed;
    for (const QueuedChange& queued : *pending) listed.push_back(queued.id);
    // Readable spellings keep the row in its place, and no retirement may be logged; the checks
    // for retired rows are skipped.
    if (c.diagnostic.empty()) {
      EXPECT_EQ(listed, (std::vector<Uuid>{before, bad, after}));
      EXPECT_FALSE(capture.find("store.change_queue.unreadable_change_retired").has_value());
      continue;
    }
    EXPECT_EQ(listed, (std::vector<Uuid>{before, after}));
    const auto event = capture.find("store.change_queue.unreadable_change_retired");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->level, log::Level::Warn);
    EXPECT_EQ(event->field("change"), bad.to_string());
    // The log names the reason by its code, with the same prefix for all the kinds of damage.
    EXPECT_EQ(event->field("error"), "store.change_queue." + c.diagnostic);

    // Retired: out of the replay for good, still in the table, with its error.
    EXPECT_EQ(query_int(db_, "SELECT attempts FROM change_queue WHERE id = ?1", {bad.to_string()}),
              kReplayAttemptBound);
    // Opened with the label last_error instead of change. In the case where this column held
    // garbage, it opens because retiring the row has overwritten it.
    auto opened = detail::open_value(
        changes_->domain_key.view(), "change", "last_error", bad,
        *query_text(db_, "SELECT last_error_sealed FROM change_queue WHERE id = ?1", {bad.to_string()}));
    ASSERT_TRUE(opened.has_value());
    auto error = decode_mail_error_json("change_queue", *opened);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->diagnostic, "store.change_queue." + c.diagnostic);
    // A second capture, since the first already holds the event. The retired row must be left out
    // by its count, without being read and reported again.
    log::CaptureForTesting again;
    EXPECT_EQ(pending_changes(*changes_, account_, kReplayAttemptBound, 50)->size(), 2u);
    EXPECT_FALSE(again.find("store.change_queue.unreadable_change_retired").has_value()) << "retired once";
  }
  // All three rows are still there after every case: retiring never deletes.
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM change_queue"), 3);
}

}  // namespace
}  // namespace larkspine::mail::store::testing
