/*
 * Exercises the outbox store against a real SQLite database: rows are queued, claimed, moved
 * through submission steps, settled, recovered and withdrawn, and the stored JSON forms are
 * decoded on their own. Most tests follow one path: an entry is enqueued, a claim turns it to
 * Sending and raises its attempt number, and later writes must name that number to take effect.
 * Times are plain integers passed in by each test, so due and stale limits are checked to the
 * second without a clock. Where a state cannot be reached by the store's calls, SQL changes the
 * row directly, and the next read or claim shows how the store takes it.
 */
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <utility>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/store/error_record.hpp"
#include "sql/sealing.hpp"
#include "sql/statement.hpp"
#include "store_fixture.hpp"

namespace larkspine::mail::store::testing {
namespace {

// Strings are taken by value and moved into the result. Leaving out code and detail gives a
// recipient without a server answer, as a queued one has.
RecipientOutcome outcome(std::string recipient, RecipientState state, std::optional<std::uint16_t> code = {},
                         std::optional<std::string> detail = {}) {
  return RecipientOutcome{std::move(recipient), state, code, std::move(detail)};
}

// The database handle, the outbox and the accounts repository come from StoreTest; this class adds
// one account and short forms of the calls the tests repeat.
class OutboxTest : public StoreTest {
 protected:
  // Overriding SetUp replaces the base one, so it has to be called here, and before add_account,
  // which works on what it prepares.
  void SetUp() override {
    StoreTest::SetUp();
    account_ = add_account();
  }

  // Each call draws new ids for the row and the message, so two entries are never taken as
  // duplicates unless a test copies message_id. With next_attempt_at at 5000 the entry is not due
  // for a claim at 200; tests that claim earlier clear or lower it.
  OutboxEntry entry(std::vector<RecipientOutcome> recipients = {outcome("a@example.org", RecipientState::Pending),
                                                                outcome("b@example.org", RecipientState::Pending)}) {
    OutboxEntry e;
    e.id = new_uuid_v4();
    e.account_id = account_;
    e.message_id = new_uuid_v4();
    e.status = OutboxStatus::Queued;
    e.recipients = std::move(recipients);
    // A claim at 5000 or later finds this row due.
    e.next_attempt_at = 5000;
    e.created_at = 100;
    e.updated_at = 100;
    return e;
  }

  // Returns the id the store answered, which for a duplicate is that of the row already there and
  // not e.id. A failed write marks the test failed and gives an empty Uuid, so the test runs on to
  // its next check.
  Uuid enqueue(const OutboxEntry& e) {
    auto id = enqueue_outbox_message(*outbox_, e, "From: a@example.org\r\n\r\nbody");
    EXPECT_TRUE(id.has_value());
    return id.value_or(Uuid{});
  }

  OutboxEntry read(const Uuid& id) {
    auto read = get_outbox_entry(*outbox_, id);
    // The streamed text is evaluated only when the expectation fails, so error() is not touched on
    // a result that holds a value.
    EXPECT_TRUE(read.has_value()) << read.error().diagnostic.value_or("");
    return read.value_or(OutboxEntry{});
  }

  // The status an outcome write under a claim answers; none when the claim was lost.
  static std::optional<OutboxStatus> settled(const Result<std::optional<OutboxStatus>>& written) {
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().diagnostic.value_or(""));
    // A failed write also becomes none here, but the expectation above has by then failed the
    // test, so none in a passing test means a lost claim.
    return written.value_or(std::nullopt);
  }

  // The owner of the entries made by entry(), and the account whose rows most tests claim. SetUp
  // assigns it anew for each test.
  Uuid account_;
};

TEST_F(OutboxTest, EnqueueStoresTheEntryAndDeduplicates) {
  OutboxEntry e = entry();
  // Set so that the comparison below also covers the sealed error, not only the recipients and
  // plain columns.
  e.last_error = with_diagnostic(new_mail_error(MailErrorKind::SmtpUnavailable), "smtp.connect.timeout");
  ASSERT_EQ(enqueue(e), e.id);
  EXPECT_EQ(read(e.id), e);
  // The stored text is sealed, so it is opened with the outbox key, the table and field names and
  // the row's own id. This checks the stored value itself, without going through a claim.
  auto raw = detail::open_value(
      outbox_->domain_key.view(), "outbox", "raw_message", e.id,
      *query_text(db_, "SELECT raw_message_sealed FROM outbox_messages WHERE outbox_id = ?1", {e.id.to_string()}));
  EXPECT_EQ(raw, "From: a@example.org\r\n\r\nbody");

  // The same message for the same account: the existing row, whatever its status.
  exec_sql(db_, "UPDATE outbox SET status = 'Failed'");
  // Only message_id is shared with the first entry. The row id is new, so getting e.id back shows
  // that the old row was found and no second one written.
  OutboxEntry again = entry();
  again.message_id = e.message_id;
  // The capture has to exist before the call whose event it is to find.
  log::CaptureForTesting capture;
  EXPECT_EQ(enqueue(again), e.id);
  auto event = capture.find("store.outbox.enqueue_deduplicated");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->level, log::Level::Info);
  EXPECT_EQ(event->field("outbox"), e.id.to_string());
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM outbox"), 1);

  // Under another account it is a second row.
  OutboxEntry elsewhere = entry();
  // The message id is the same as before, so only the account makes this a different row:
  // duplicates are judged by the pair of account and message.
  elsewhere.account_id = add_account("bob@example.org");
  elsewhere.message_id = e.message_id;
  EXPECT_EQ(enqueue(elsewhere), elsewhere.id);
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM outbox"), 2);

  // An unknown account fails through the foreign key and leaves nothing.
  OutboxEntry orphan = entry();
  // A random id that no account has, so the insert meets the foreign key. The count after it stays
  // at 2, the rows from before.
  orphan.account_id = new_uuid_v4();
  auto refused = enqueue_outbox_message(*outbox_, orphan, "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().diagnostic, "store.outbox.insert_failed");
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM outbox"), 2);
}

TEST_F(OutboxTest, OutcomesGiveTheStatus) {
  using S = RecipientState;
  struct Case {
    std::vector<S> states;
    OutboxStatus status;
    bool keeps_next_attempt;
  };
  // An accepted and a deferred recipient give PartiallyAccepted, while a refused and a deferred
  // one give Queued, as nobody has the message yet. The next attempt is kept just where a
  // recipient is still open, that is TemporaryFailure or Pending.
  const Case cases[] = {
      {{S::Accepted, S::Accepted}, OutboxStatus::Accepted, false},
      {{S::Accepted, S::TemporaryFailure}, OutboxStatus::PartiallyAccepted, true},
      {{S::PermanentFailure, S::PermanentFailure}, OutboxStatus::Failed, false},
      {{S::PermanentFailure, S::TemporaryFailure}, OutboxStatus::Queued, true},
      {{S::Pending, S::Pending}, OutboxStatus::Queued, true},
  };
  for (const auto& c : cases) {
    OutboxEntry e = entry();
    enqueue(e);
    // The codes are the same in each case, so the first case has an Accepted recipient with 451.
    // The status must come from the states alone.
    std::vector<RecipientOutcome> outcomes = {outcome("a@example.org", c.states[0], 250),
                                              outcome("b@example.org", c.states[1], 451, std::string("later"))};
    // No next attempt is passed to this call, so the time the row keeps can only be the 5000 it
    // was queued with.
    auto status = record_outbox_outcome(*outbox_, e.id, outcomes, 300);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    OutboxEntry stored = read(e.id);
    EXPECT_EQ(stored.status, c.status);
    // With a recipient open the row still holds 5000; once all are settled the column is empty and
    // the row cannot fall due.
    EXPECT_EQ(stored.next_attempt_at, c.keeps_next_attempt ? std::optional<std::int64_t>(5000) : std::nullopt);
    EXPECT_EQ(stored.recipients, outcomes);
    EXPECT_EQ(stored.updated_at, 300);
  }

  OutboxEntry e = entry();
  enqueue(e);
  // The row is set to Sending by SQL, so the status below is worked out anew and not just left as
  // it was. With no outcomes given both recipients stay Pending, which gives Queued.
  exec_sql(db_, "UPDATE outbox SET status = 'Sending' WHERE id = ?1", {e.id.to_string()});
  EXPECT_EQ(record_outbox_outcome(*outbox_, e.id, {}, 1), OutboxStatus::Queued);
}

TEST_F(OutboxTest, OutcomesAreMergedAndTheDraftReferenceKept) {
  OutboxEntry e =
      entry({outcome("a@example.org", RecipientState::Pending), outcome("b@example.org", RecipientState::Pending),
             outcome("c@example.org", RecipientState::Pending)});
  // The reference is stored beside the recipients, so each rewrite of the outcomes has to carry it
  // along. Two writes follow before it is checked.
  e.draft_mailbox = "Drafts";
  e.draft_uid_validity = 9;
  e.draft_uid = 41;
  enqueue(e);

  // First attempt: a accepted, b deferred, c not reached.
  EXPECT_EQ(record_outbox_outcome(*outbox_, e.id,
                                  {outcome("a@example.org", RecipientState::Accepted, 250),
                                   outcome("b@example.org", RecipientState::TemporaryFailure, 451)},
                                  10),
            OutboxStatus::PartiallyAccepted);
  // The retry offers only b and c; a stays accepted.
  EXPECT_EQ(record_outbox_outcome(*outbox_, e.id,
                                  {outcome("b@example.org", RecipientState::Accepted, 250),
                                   outcome("c@example.org", RecipientState::Accepted, 250)},
                                  20),
            OutboxStatus::Accepted);
  // The second write named only b and c, yet a must still be there as Accepted: outcomes are
  // merged into the stored list by recipient and do not replace it.
  OutboxEntry stored = read(e.id);
  ASSERT_EQ(stored.recipients.size(), 3u);
  for (const auto& r : stored.recipients) EXPECT_EQ(r.state, RecipientState::Accepted) << r.recipient;
  EXPECT_EQ(stored.draft_mailbox, "Drafts");
  EXPECT_EQ(stored.draft_uid_validity, 9u);
  EXPECT_EQ(stored.draft_uid, 41u);
  EXPECT_FALSE(stored.next_attempt_at.has_value());
}

// A row that lists one mailbox twice (To and Cc, or written in brackets) is
// settled by the one outcome the server gave for it: nothing stays open, so
// the drain never offers that address again.
TEST_F(OutboxTest, AnOutcomeSettlesEveryRowOfItsMailbox) {
  struct Case {
    RecipientState state;
    OutboxStatus status;
  };
  for (const Case c : {Case{RecipientState::Accepted, OutboxStatus::Accepted},
                       Case{RecipientState::PermanentFailure, OutboxStatus::Failed}}) {
    OutboxEntry e = entry(
        {outcome("bob@example.org", RecipientState::Pending), outcome("carol@example.org", RecipientState::Pending),
         outcome("<bob@example.org>", RecipientState::Pending), outcome("Bob@example.org", RecipientState::Pending)});
    enqueue(e);
    // 5000 is the entry's own next_attempt_at, so the row is just due. The claim raises attempts
    // from 0 to 1, the number the outcome write then names.
    ASSERT_TRUE(claim_next_outbox_entry(*outbox_, account_, 5000)->has_value());
    // 999 is the time offered for a retry. With no recipient left open it is not stored, which the
    // last check of the loop shows.
    EXPECT_EQ(settled(record_outbox_attempt_outcome(
                  *outbox_, e.id, 1,
                  {outcome("bob@example.org", c.state, 250), outcome("carol@example.org", c.state, 250),
                   outcome("Bob@example.org", c.state, 250)},
                  999, 10)),
              std::optional(c.status));
    const OutboxEntry stored = read(e.id);
    ASSERT_EQ(stored.recipients.size(), 4u);
    for (const auto& r : stored.recipients) EXPECT_EQ(r.state, c.state) << r.recipient;
    EXPECT_EQ(stored.recipients[2].recipient, "<bob@example.org>") << "the stored text is kept";
    EXPECT_FALSE(stored.next_attempt_at.has_value());
  }
}

TEST_F(OutboxTest, FailuresAndMissingRows) {
  OutboxEntry e = entry();
  enqueue(e);
  // Stands in for a claim: a row counts as held by attempt 1 when its status is Sending and its
  // attempts is 1.
  exec_sql(db_, "UPDATE outbox SET status = 'Sending', attempts = 1");
  // The message differs from the one the error kind brings, so the later equality holds only if
  // the stored text is read back and not made again from the kind.
  const MailError error = with_message(
      with_diagnostic(new_mail_error(MailErrorKind::StorageFailure), "store.outbox.crypto_failed"), "Replaced text");
  // The row is at attempt 1, so a write for attempt 2 answers false. That is an ordinary answer,
  // not an error, and the row stays as it was.
  EXPECT_EQ(record_outbox_failure(*outbox_, e.id, 2, error, 900, 50), false) << "another attempt's claim";
  EXPECT_EQ(read(e.id).status, OutboxStatus::Sending);
  EXPECT_EQ(record_outbox_failure(*outbox_, e.id, 1, error, 900, 50), true);
  OutboxEntry queued = read(e.id);
  EXPECT_EQ(queued.status, OutboxStatus::Queued);
  // The time passed to the failure write, 900, takes the place of the entry's 5000.
  EXPECT_EQ(queued.next_attempt_at, 900);
  EXPECT_EQ(queued.last_error, error);
  EXPECT_EQ(queued.recipients, e.recipients);
  // The write before it put the row back to Queued. The attempt number 1 still matches, so the
  // refusal comes from the status alone.
  EXPECT_EQ(record_outbox_failure(*outbox_, e.id, 1, error, std::nullopt, 60), false) << "no longer claimed";
  // attempts stays 1, so setting the status is enough to make attempt 1 the holder again.
  exec_sql(db_, "UPDATE outbox SET status = 'Sending'");
  // Without a next attempt there is nothing to wait for, and the row becomes Failed where 900 made
  // it Queued.
  EXPECT_EQ(record_outbox_failure(*outbox_, e.id, 1, error, std::nullopt, 60), true);
  EXPECT_EQ(read(e.id).status, OutboxStatus::Failed);
  EXPECT_FALSE(read(e.id).next_attempt_at.has_value());

  // A row that does not exist is an error with its own diagnostic, unlike a row held by another
  // attempt, which answers false.
  const Uuid nowhere = new_uuid_v4();
  auto missing_failure = record_outbox_failure(*outbox_, nowhere, 1, error, 1, 1);
  auto missing_outcome = record_outbox_outcome(*outbox_, nowhere, {}, 1);
  ASSERT_FALSE(missing_failure.has_value());
  ASSERT_FALSE(missing_outcome.has_value());
  for (const MailError* failed : {&missing_failure.error(), &missing_outcome.error()}) {
    EXPECT_EQ(failed->diagnostic, "store.outbox.not_found");
    EXPECT_EQ(failed->message, "This queued message is no longer in the outbox.");
  }

  // The last error opens only under its own row's id.
  OutboxEntry other = entry();
  enqueue(other);
  // The sealed bytes are copied unchanged, so only the row id they are opened under differs.
  exec_sql(db_,
           "UPDATE outbox SET last_error_sealed = (SELECT last_error_sealed FROM outbox WHERE id = ?1) WHERE id = ?2",
           {e.id.to_string(), other.id.to_string()});
  EXPECT_EQ(get_outbox_entry(*outbox_, other.id).error().diagnostic, "store.outbox.crypto_failed");
}

TEST_F(OutboxTest, StoredColumnsAreDecodedByTheirRules) {
  OutboxEntry e = entry();
  enqueue(e);
  struct Case {
    const char* set;
    const char* diagnostic;
  };
  // attempts must fit 32 unsigned bits: 4294967295 is 2^32 - 1 and reads, 4294967296 is one more
  // and does not. Status names match exactly, so a lower-case letter or a leading space is
  // refused. A null diagnostic marks the case that must read.
  const Case cases[] = {
      {"attempts = -1", "store.outbox.attempts_out_of_range"},
      {"attempts = 4294967296", "store.outbox.attempts_out_of_range"},
      {"attempts = 4294967295", nullptr},
      {"status = 'queued'", "store.outbox.variant_decode_failed"},
      {"status = ' Queued'", "store.outbox.variant_decode_failed"},
      {"message_id = 'nope'", "store.outbox.message_id_unparseable"},
  };
  for (const auto& c : cases) {
    // The SET text also serves as the label that tells which case failed.
    with_rolled_back_update(db_, std::string("UPDATE outbox SET ") + c.set, {},
                            [&] { expect_read_outcome(get_outbox_entry(*outbox_, e.id), c.diagnostic, c.set); });
  }
}

TEST(OutboxRecipientsJson, ShapesAndRefusals) {
  // Recipients come either as an object with a recipients key or as a bare array. A state may be a
  // name or an object with that name as its key and null as its value, and keys that are not known
  // are passed over.
  const char* good[] = {
      R"({"recipients":[{"recipient":"a","state":"Pending"}]})",
      R"({"recipients":[],"draft_mailbox":null,"extra":1})",
      R"([{"recipient":"a","state":{"Accepted":null},"smtp_code":250,"detail":null}])",
      R"([])",
  };
  for (const char* text : good) EXPECT_TRUE(decode_stored_recipients_json(text).has_value()) << text;
  auto bare = decode_stored_recipients_json(R"([{"recipient":"a","state":"Accepted","smtp_code":250}])");
  // The bare array has no place for a draft, so the draft fields come back empty while the
  // recipients are read as usual.
  EXPECT_FALSE(bare->draft_mailbox.has_value());
  EXPECT_EQ(bare->recipients.front().smtp_code, 250);

  // Refused are an object without recipients, a code of 65536, one above what 16 bits hold, an
  // unknown state name, a repeated key, a draft uid of 2^32, and text after the closing bracket.
  const char* bad[] = {
      R"({"draft_mailbox":"Drafts"})",
      R"([{"recipient":"a","state":"Pending","smtp_code":65536}])",
      R"([{"recipient":"a","state":"Delivered"}])",
      R"([{"recipient":"a","recipient":"b","state":"Pending"}])",
      R"({"recipients":[],"draft_uid":4294967296})",
      R"([] x)",
  };
  for (const char* text : bad) {
    // The diagnostic is the same for each of these, whether the text is no valid JSON or only has
    // a value out of range.
    auto decoded = decode_stored_recipients_json(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().diagnostic, "store.outbox.json_decode_failed") << text;
  }
  // Compared as text, so the order of the keys and the lack of spaces are fixed too. This writer
  // gives the bare array, without the draft fields.
  EXPECT_EQ(*recipient_outcomes_to_json({outcome("a@x", RecipientState::TemporaryFailure, 451, std::string("busy"))}),
            R"([{"recipient":"a@x","state":"TemporaryFailure","smtp_code":451,"detail":"busy"}])");
  // An empty status has no default; it fails as an unknown name does.
  EXPECT_EQ(parse_outbox_status("").error().diagnostic, "store.outbox.variant_decode_failed");
  EXPECT_EQ(outbox_status_name(OutboxStatus::PartiallyAccepted), "PartiallyAccepted");
}

// --- stored error records -------------------------------------------------------

TEST(MailErrorJson, RoundTripAndReaderRules) {
  const MailError fresh = new_mail_error(MailErrorKind::StorageFailure);
  auto text = encode_mail_error_json("outbox", fresh);
  ASSERT_TRUE(text.has_value());
  // A missing diagnostic is written out as null, and as the last key, though the reader also
  // accepts its absence.
  EXPECT_TRUE(text->ends_with(R"("diagnostic":null})"));
  EXPECT_TRUE(text->starts_with(R"({"code":"StorageFailure","message":)"));
  EXPECT_EQ(decode_mail_error_json("outbox", *text), fresh);

  // The five fields the cases below share. correlation_id is left out so that each case can add
  // it, repeat it or go without.
  const std::string base =
      R"("code":"StorageFailure","message":"m","retryable":"Transient","severity":"Error","recommended_action":"r")";
  auto missing_diagnostic = decode_mail_error_json("outbox", "{" + base + R"(,"correlation_id":"c"})");
  ASSERT_TRUE(missing_diagnostic.has_value());
  EXPECT_FALSE(missing_diagnostic->diagnostic.has_value());
  EXPECT_EQ(missing_diagnostic->correlation_id, "c");
  // An unknown key is passed over even when its value is an array.
  EXPECT_TRUE(decode_mail_error_json("outbox", "{" + base + R"(,"correlation_id":"c","hint":[1]})").has_value());
  // The same record as an array, read by position: code, message, retryable, severity, recommended
  // action, correlation id, diagnostic. Here too a variant may be an object with its name as the
  // key.
  EXPECT_TRUE(decode_mail_error_json("outbox", R"(["StorageFailure","m",{"Transient":null},"Error","r","c","store.x"])")
                  .has_value());

  struct Bad {
    std::string text;
  };
  // In turn: correlation_id missing, a code that is no known kind, text after the object, a key
  // given twice, and a string where an object or array is needed.
  const Bad bad[] = {
      {"{" + base + "}"},
      {R"({"code":"Timeout","message":"m","retryable":"Transient","severity":"Error","recommended_action":"r","correlation_id":"c"})"},
      {"{" + base + R"(,"correlation_id":"c"} )" + "x"},
      {"{" + base + R"(,"correlation_id":"c","correlation_id":"d"})"},
      {R"("StorageFailure")"},
  };
  {
    log::CaptureForTesting capture;
    ASSERT_FALSE(decode_mail_error_json("outbox", R"("StorageFailure")").has_value());
    auto event = capture.find("store.json_decode_failed");
    ASSERT_TRUE(event.has_value());
    // The log event carries the parser's own reason, while the error handed to the caller has only
    // the general diagnostic.
    EXPECT_NE(event->field("error")->find("expected struct MailError"), std::string::npos) << *event->field("error");
    EXPECT_EQ(event->field("repo"), "outbox");
  }
  for (const auto& b : bad) {
    // Another table name is passed here, and the diagnostic must carry it: change_queue gives
    // store.change_queue.json_decode_failed. The log event above keeps one fixed name and puts the
    // table in its repo field.
    auto decoded = decode_mail_error_json("change_queue", b.text);
    ASSERT_FALSE(decoded.has_value()) << b.text;
    EXPECT_EQ(decoded.error().code, MailErrorKind::StorageFailure);
    EXPECT_EQ(decoded.error().diagnostic, "store.change_queue.json_decode_failed") << b.text;
  }
}

TEST_F(OutboxTest, ARawMessageThatIsNotUtf8IsRefusedNotChanged) {
  OutboxEntry e = entry();
  // The byte 0xFF cannot occur in UTF-8. The escape ends at the next backslash, so no following
  // character is drawn into it.
  auto refused = enqueue_outbox_message(*outbox_, e, std::string("Subject: \xFF\r\n\r\nbody"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().diagnostic, "store.outbox.raw_message_not_utf8");
  EXPECT_TRUE(list_outbox_entries(*outbox_, account_)->empty());
}

TEST_F(OutboxTest, ClaimsDueRowsOnceAndPartlyAcceptedOnesOnlyWhenScheduled) {
  OutboxEntry e = entry();
  // A queued row without a next attempt is due at once, so the claim at 200 takes it.
  e.next_attempt_at = std::nullopt;
  const Uuid id = enqueue(e);
  auto claimed = claim_next_outbox_entry(*outbox_, account_, 200);
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  EXPECT_EQ((*claimed)->entry.status, OutboxStatus::Sending);
  // The claim raised the number from 0 to 1. The writes that follow must pass this number to be
  // accepted.
  EXPECT_EQ((*claimed)->entry.attempts, 1u);
  EXPECT_EQ((*claimed)->raw_message, "From: a@example.org\r\n\r\nbody");
  EXPECT_FALSE(claim_next_outbox_entry(*outbox_, account_, 200)->has_value()) << "claimed once";

  // One accepted, one refused for now: scheduled, and claimable when due.
  auto status = settled(record_outbox_attempt_outcome(
      *outbox_, id, 1,
      {outcome("a@example.org", RecipientState::Accepted), outcome("b@example.org", RecipientState::TemporaryFailure)},
      320, 200));
  ASSERT_EQ(status, OutboxStatus::PartiallyAccepted);
  EXPECT_EQ(read(id).next_attempt_at, 320);
  // The limit is inclusive: with 320 stored, a claim at 319 finds nothing and one at 320 takes the
  // row.
  EXPECT_FALSE(claim_next_outbox_entry(*outbox_, account_, 319)->has_value());
  ASSERT_TRUE(claim_next_outbox_entry(*outbox_, account_, 320)->has_value());

  // Settled: no next attempt, never claimed again.
  status = settled(record_outbox_attempt_outcome(
      *outbox_, id, 2, {outcome("b@example.org", RecipientState::PermanentFailure)}, 999, 400));
  ASSERT_EQ(status, OutboxStatus::PartiallyAccepted);
  // The offered 999 is dropped. The status is the same as after the first attempt, so it is the
  // empty next attempt that keeps the row from being claimed again.
  EXPECT_EQ(read(id).next_attempt_at, std::nullopt);
  EXPECT_FALSE(claim_next_outbox_entry(*outbox_, account_, 100000)->has_value());

  // A send hanging in Sending for 900 s with its data open (its end never
  // written) goes back to the queue once it is stale, and its claim kept
  // fresh keeps it from being taken.
  OutboxEntry hanging = entry();
  hanging.next_attempt_at = std::nullopt;
  const Uuid hanging_id = enqueue(hanging);
  ASSERT_TRUE(claim_next_outbox_entry(*outbox_, account_, 1000)->has_value());
  // The claim was made at 1000 and the step is written at 1000, so without the refresh below the
  // row would be stale for a limit of 1000.
  ASSERT_EQ(record_outbox_submission_step(*outbox_, hanging_id, 1, SubmissionStep::DataOpen, {}, 1000), true);
  const MailError given_up = with_message(new_mail_error(MailErrorKind::SmtpUnavailable), "given up");
  // Moves the row's last change to 1500. The refresh needs the right attempt number, as the line
  // after it shows with 2.
  EXPECT_EQ(refresh_outbox_claim(*outbox_, hanging_id, 1, 1500), true);
  EXPECT_EQ(refresh_outbox_claim(*outbox_, hanging_id, 2, 1500), false) << "not its claim";
  // The second argument is the stale limit: a row last changed at 1500 is newer than 1000 and is
  // left alone.
  EXPECT_EQ(recover_stalled_outbox_sends(*outbox_, 1000, 1900, given_up)->size(), 0u);
  EXPECT_EQ(read(hanging_id).status, OutboxStatus::Sending) << "refreshed at 1500";
  // A last change equal to the limit counts as stale, so 1500 now takes the row. The answer lists
  // only rows that were given up, so it is empty although this one went back to the queue.
  EXPECT_EQ(recover_stalled_outbox_sends(*outbox_, 1500, 2400, given_up)->size(), 0u) << "not given up";
  EXPECT_EQ(read(hanging_id).status, OutboxStatus::Queued);
  EXPECT_EQ(refresh_outbox_claim(*outbox_, hanging_id, 1, 2500), false) << "released: no claim to refresh";
}

// Messages queued in one second are sent and listed in the order they were
// queued, whatever their random ids: a quick correction never goes first.
TEST_F(OutboxTest, RowsOfOneSecondGoInTheOrderTheyWereQueued) {
  // Chosen so that their sorted order, 1, a, c, f, differs from the order of queueing, f, a, c, 1.
  // An order by id would fail both comparisons.
  const char* ids[] = {"f0000000-0000-4000-8000-000000000000", "a0000000-0000-4000-8000-000000000000",
                       "c0000000-0000-4000-8000-000000000000", "10000000-0000-4000-8000-000000000000"};
  std::vector<Uuid> queued;
  for (const char* text : ids) {
    OutboxEntry e = entry();
    e.id = *parse_uuid(text);
    // The same time for all four, as is their created_at of 100, so no column with a time can tell
    // the rows apart.
    e.next_attempt_at = 150;
    queued.push_back(enqueue(e));
  }
  std::vector<Uuid> listed;
  // value_or returns a vector of its own, which the loop keeps alive. Iterating over a reference
  // into the temporary result would outlive that result.
  for (const OutboxEntry& row : list_outbox_entries(*outbox_, account_).value_or(std::vector<OutboxEntry>{})) {
    listed.push_back(row.id);
  }
  EXPECT_EQ(listed, queued);
  std::vector<Uuid> claimed;
  // Each claim turns a row to Sending, so it is not found again and the loop ends after the last
  // due row.
  while (true) {
    auto next = claim_next_outbox_entry(*outbox_, account_, 200);
    ASSERT_TRUE(next.has_value());
    if (!next->has_value()) break;
    claimed.push_back((*next)->entry.id);
  }
  EXPECT_EQ(claimed, queued);
}

// A claimed row carries how far its submission got, and a send left hanging
// is settled by it: before the end of the data was written back to the
// queue, unanswered; of an unknown step given up with the reason as its last
// error; after the end was written or the data accepted left for its
// account's drain, which finishes it without a submission.
TEST_F(OutboxTest, AHangingSendIsSettledByHowFarItGot) {
  const MailError given_up =
      with_diagnostic(with_message(new_mail_error(MailErrorKind::SmtpUnavailable), "may have been delivered"),
                      "outbox.send_interrupted");
  // Claims the oldest due row and checks that there was one. An empty entry is returned on
  // failure, so the checks after it fail on their values and do not read through an empty
  // optional.
  const auto claim = [&](std::int64_t now) {
    auto claimed = claim_next_outbox_entry(*outbox_, account_, now);
    EXPECT_TRUE(claimed.has_value() && claimed->has_value());
    return claimed.has_value() && claimed->has_value() ? (*claimed)->entry : OutboxEntry{};
  };
  OutboxEntry e = entry();
  e.next_attempt_at = std::nullopt;
  e.draft_mailbox = "Drafts";
  e.draft_uid_validity = 7;
  e.draft_uid = 9;
  const Uuid before_data = enqueue(e);
  e = entry();
  e.next_attempt_at = std::nullopt;
  // The rows get created_at 100 to 104 in the order they are queued, which fixes which row each
  // later claim takes.
  e.created_at = 101;
  const Uuid data_open = enqueue(e);
  e = entry();
  e.next_attempt_at = std::nullopt;
  e.created_at = 102;
  const Uuid accepted = enqueue(e);
  e = entry();
  e.next_attempt_at = std::nullopt;
  e.created_at = 103;
  const Uuid earlier_version = enqueue(e);
  e = entry();
  e.next_attempt_at = std::nullopt;
  e.created_at = 104;
  const Uuid ended = enqueue(e);

  // A claim marks the row as being before its data by itself, without a separate step write.
  EXPECT_EQ(claim(1000).submission, SubmissionStep::BeforeData);
  EXPECT_EQ(read(before_data).submission, SubmissionStep::BeforeData);
  EXPECT_EQ(read(before_data).draft_uid, 9u) << "the draft stays known";
  const OutboxEntry opened = claim(1000);
  // The step write names the attempt number from the claim and also sets updated_at, which is what
  // the stale limit is compared with.
  EXPECT_EQ(record_outbox_submission_step(*outbox_, data_open, opened.attempts, SubmissionStep::DataOpen, {}, 1001),
            true);
  EXPECT_EQ(read(data_open).submission, SubmissionStep::DataOpen);
  EXPECT_EQ(read(data_open).updated_at, 1001);
  const OutboxEntry taken = claim(1000);
  // The outcomes are stored together with the step, but the row stays Sending. If the send stops
  // here, the answers of the server are already in the row.
  EXPECT_EQ(record_outbox_submission_step(*outbox_, accepted, taken.attempts, SubmissionStep::DataAccepted,
                                          {outcome("a@example.org", RecipientState::Accepted, 250),
                                           outcome("b@example.org", RecipientState::PermanentFailure, 550)},
                                          1002),
            true);
  EXPECT_EQ(read(accepted).status, OutboxStatus::Sending);
  EXPECT_EQ(read(accepted).recipients[0].state, RecipientState::Accepted);
  // A row claimed by an earlier version has no step recorded.
  (void)claim(1000);
  // The stored object with its draft fields but no submission key. It is sealed under the row's
  // own id, without which the read would refuse it.
  const std::string bare = R"({"recipients":[{"recipient":"a@example.org","state":"Pending","smtp_code":null,)"
                           R"("detail":null}],"draft_mailbox":null,"draft_uid_validity":null,"draft_uid":null})";
  auto sealed = detail::seal_value(outbox_->domain_key.view(), "outbox", "recipients", earlier_version, bare);
  ASSERT_TRUE(sealed.has_value());
  // The cast makes the stored value a blob whatever type the parameter was bound with.
  exec_sql(db_, "UPDATE outbox SET recipients_sealed = CAST(?1 AS BLOB) WHERE id = ?2",
           {*sealed, earlier_version.to_string()});
  EXPECT_EQ(read(earlier_version).submission, std::nullopt);
  const OutboxEntry ending = claim(1000);
  EXPECT_EQ(record_outbox_submission_step(*outbox_, ended, ending.attempts, SubmissionStep::DataEnded, {}, 1003), true);

  // A step is recorded only while the claim is the caller's.
  EXPECT_EQ(record_outbox_submission_step(*outbox_, data_open, opened.attempts + 1, SubmissionStep::DataOpen, {}, 1003),
            false);

  // The rows were last changed between 1000 and 1003. A limit of 999 lies before all of them, and
  // 1010 after.
  EXPECT_EQ(has_stalled_outbox_send(*outbox_, account_, 999), false);
  EXPECT_EQ(has_stalled_outbox_send(*outbox_, account_, 1010), true);
  auto recovered = recover_stalled_outbox_sends(*outbox_, 1010, 1900, given_up);
  ASSERT_TRUE(recovered.has_value());
  // Only the row given up is named, together with its account. The two put back to the queue and
  // the two left for the drain do not appear.
  EXPECT_EQ(*recovered, (std::vector<StalledOutboxSend>{{earlier_version, account_}}));
  // The end of the data never written: the server discarded what it had.
  for (const Uuid& unended : {before_data, data_open}) {
    const OutboxEntry requeued = read(unended);
    EXPECT_EQ(requeued.status, OutboxStatus::Queued);
    // Going back to the queue does not take the attempt back: the number stays 1, and the next
    // claim makes it 2.
    EXPECT_EQ(requeued.attempts, 1u);
    EXPECT_EQ(requeued.last_error, std::nullopt);
  }
  const OutboxEntry failed = read(earlier_version);
  EXPECT_EQ(failed.status, OutboxStatus::Failed);
  EXPECT_EQ(failed.last_error, given_up);
  EXPECT_EQ(read(accepted).status, OutboxStatus::Sending);
  EXPECT_EQ(read(ended).status, OutboxStatus::Sending) << "left for its drain";
  // A requeued row is claimed again, and a stale claim cannot record a step on it.
  EXPECT_EQ(claim(1900).id, before_data);
  EXPECT_EQ(record_outbox_submission_step(*outbox_, before_data, 1, SubmissionStep::DataOpen, {}, 1901), false);

  // The delivered row: taken once by its account (its updated_at renewed),
  // never by another account, and closed by its outcome.
  EXPECT_FALSE(claim_delivered_outbox_entry(*outbox_, add_account("c@example.org"), 1010, 1900)->has_value());
  // The row with accepted data was last changed at 1002 and the one with ended data at 1003, so
  // for a limit of 1001 neither is stale.
  EXPECT_FALSE(claim_delivered_outbox_entry(*outbox_, account_, 1001, 1900)->has_value()) << "not stale yet";
  // Of the two stale rows the older comes first. Taking it sets its updated_at to 1900, so the
  // next call with the same limit of 1010 passes it over and finds the other.
  auto delivered = claim_delivered_outbox_entry(*outbox_, account_, 1010, 1900);
  ASSERT_TRUE(delivered.has_value() && delivered->has_value());
  EXPECT_EQ((*delivered)->entry.id, accepted);
  EXPECT_EQ((*delivered)->raw_message, "From: a@example.org\r\n\r\nbody");
  // Then the row whose end was written, to be settled as possibly delivered.
  auto ending_taken = claim_delivered_outbox_entry(*outbox_, account_, 1010, 1901);
  ASSERT_TRUE(ending_taken.has_value() && ending_taken->has_value());
  EXPECT_EQ((*ending_taken)->entry.id, ended);
  EXPECT_EQ((*ending_taken)->entry.submission, SubmissionStep::DataEnded);
  EXPECT_FALSE(claim_delivered_outbox_entry(*outbox_, account_, 1010, 1902)->has_value()) << "taken once";
  // No outcomes are passed, as those stored with the step are enough: a accepted and b refused for
  // good give PartiallyAccepted. The taking did not raise the attempt number, so the one from the
  // first claim still holds.
  EXPECT_EQ(settled(record_outbox_attempt_outcome(*outbox_, accepted, taken.attempts, {}, 2000, 1950)),
            std::optional(OutboxStatus::PartiallyAccepted));
  EXPECT_EQ(read(accepted).submission, std::nullopt);
  EXPECT_EQ(read(accepted).next_attempt_at, std::nullopt);
}

// The writes that end an attempt hold only under its claim: a row given up
// (by the settling of a send whose end was written) stays given up, whatever the
// upload's end says, and a row the same send lost and another claimed is not
// touched either.
TEST_F(OutboxTest, AnAttemptsEndingWritesHoldOnlyUnderItsClaim) {
  const MailError given_up = with_message(new_mail_error(MailErrorKind::SmtpUnavailable), "given up");
  const MailError refused = with_diagnostic(new_mail_error(MailErrorKind::SmtpUnavailable), "smtp.data.io");
  OutboxEntry e = entry();
  e.next_attempt_at = std::nullopt;
  const Uuid id = enqueue(e);
  ASSERT_TRUE(claim_next_outbox_entry(*outbox_, account_, 1000)->has_value());
  ASSERT_EQ(record_outbox_submission_step(*outbox_, id, 1, SubmissionStep::DataEnded, {}, 1000), true);
  // Without a next attempt the row becomes Failed, and from here on attempt 1 no longer holds it,
  // although its number still matches.
  ASSERT_EQ(record_outbox_failure(*outbox_, id, 1, given_up, std::nullopt, 1900), true);
  // Kept whole, so that after all the refused writes one comparison shows that no field was
  // changed.
  const OutboxEntry failed = read(id);

  const std::vector<RecipientOutcome> delivered = {outcome("a@example.org", RecipientState::Accepted, 250),
                                                   outcome("b@example.org", RecipientState::Accepted, 250)};
  // Deferred outcomes are tried as well as delivered ones, since they would otherwise bring the
  // row back to the queue for another sending.
  const std::vector<RecipientOutcome> deferred = {outcome("a@example.org", RecipientState::TemporaryFailure, 451),
                                                  outcome("b@example.org", RecipientState::TemporaryFailure, 451)};
  // The answer is a success that holds no status: a lost claim is not an error here, and settled()
  // tells the two apart.
  EXPECT_EQ(settled(record_outbox_attempt_outcome(*outbox_, id, 1, delivered, 2000, 1950)),
            std::optional<OutboxStatus>());
  EXPECT_EQ(settled(record_outbox_attempt_outcome(*outbox_, id, 1, deferred, 2000, 1950)),
            std::optional<OutboxStatus>());
  EXPECT_EQ(settled(record_outbox_sent_copy_owed(*outbox_, id, 1, delivered, 2000, 1950)),
            std::optional<OutboxStatus>());
  EXPECT_EQ(record_outbox_failure(*outbox_, id, 1, refused, 2000, 1950), false);
  EXPECT_EQ(record_outbox_uncounted_failure(*outbox_, id, 1, refused, 2000, 1950), false);
  EXPECT_EQ(release_outbox_claim(*outbox_, id, 1, 1950), false);
  EXPECT_EQ(withdraw_outbox_entry(*outbox_, id, 1), false);
  EXPECT_EQ(record_outbox_submission_step(*outbox_, id, 1, SubmissionStep::DataAccepted, delivered, 1950), false);
  EXPECT_EQ(read(id), failed) << "given up, and nothing else";
  EXPECT_FALSE(claim_next_outbox_entry(*outbox_, account_, 100000)->has_value()) << "never sent again";

  // Without a row the writes that end an attempt fail as before; the step
  // write answers its claim lost, which stops the send.
  const Uuid nowhere = new_uuid_v4();
  // The calls run while the array is built; the loop after it only looks at their answers. Each is
  // an error for a row that is not there, where a lost claim gave false above.
  const std::pair<const char*, Result<bool>> missing[] = {
      {"failure", record_outbox_failure(*outbox_, nowhere, 1, refused, 2000, 1)},
      {"uncounted failure", record_outbox_uncounted_failure(*outbox_, nowhere, 1, refused, 2000, 1)},
      {"release", release_outbox_claim(*outbox_, nowhere, 1, 1)},
      {"withdraw", withdraw_outbox_entry(*outbox_, nowhere, 1)},
  };
  for (const auto& [name, answer] : missing) {
    ASSERT_FALSE(answer.has_value()) << name;
    EXPECT_EQ(answer.error().diagnostic, "store.outbox.not_found") << name;
  }
  for (const auto& answer : {record_outbox_attempt_outcome(*outbox_, nowhere, 1, delivered, 2000, 1),
                             record_outbox_sent_copy_owed(*outbox_, nowhere, 1, delivered, 2000, 1)}) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().diagnostic, "store.outbox.not_found");
  }
  // Unlike the writes above, this one does not tell a missing row from a lost claim: both answer
  // false.
  EXPECT_EQ(record_outbox_submission_step(*outbox_, nowhere, 1, SubmissionStep::DataOpen, {}, 1), false);
}

// The pages the connection has written to the log and the pages its reads
// did not find in its page cache, so far.
struct PageCounts {
  // Both are running totals of one connection, so only the difference between two readings says
  // anything.
  int written = 0;
  int missed = 0;
};

PageCounts page_counts(const DatabaseRef& db) {
  // The counters belong to the connection, so it stays locked until both are read and no other use
  // can fall between them.
  LockedConnection conn = db->lock();
  PageCounts counts;
  // SQLite asks for a place for the highest value, which is not used here. The last argument of 0
  // leaves the counters running, so that later readings can be compared with earlier ones.
  int high = 0;
  EXPECT_EQ(sqlite3_db_status(conn.get(), SQLITE_DBSTATUS_CACHE_WRITE, &counts.written, &high, 0), SQLITE_OK);
  EXPECT_EQ(sqlite3_db_status(conn.get(), SQLITE_DBSTATUS_CACHE_MISS, &counts.missed, &high, 0), SQLITE_OK);
  return counts;
}

// A send's writes to its row change a few small pages and never the pages
// of its message, and they leave the connection's page cache as it was: what
// was read before is read again without going to the file.
TEST_F(OutboxTest, ASendsWritesLeaveItsMessageAndThePageCacheAlone) {
  // Stored already Sending with attempt 1, so the writes can name attempt 1 without a claim, which
  // would read the whole message.
  OutboxEntry e = entry();
  e.status = OutboxStatus::Sending;
  e.submission = SubmissionStep::BeforeData;
  e.attempts = 1;
  e.next_attempt_at = std::nullopt;
  // About 650 pages sealed.
  const std::string message = "From: a@example.org\r\n\r\n" + std::string(2'000'000, 'm');
  const PageCounts before_enqueue = page_counts(db_);
  ASSERT_EQ(enqueue_outbox_message(*outbox_, e, message), e.id);
  // Shows that the counter sees message pages at all. Without this a count of less than 10 further
  // down could also mean that nothing was counted.
  EXPECT_GT(page_counts(db_).written - before_enqueue.written, 600) << "the message itself is counted";

  const std::vector<RecipientOutcome> delivered = {outcome("a@example.org", RecipientState::Accepted, 250),
                                                   outcome("b@example.org", RecipientState::Accepted, 250)};
  const MailError refused = with_diagnostic(new_mail_error(MailErrorKind::SmtpUnavailable), "smtp.data.io");
  // A failed call and a lost claim both give false. Such a write would change no pages and pass
  // the limits below for the wrong reason, so it has to stop the test.
  auto held = [](const Result<bool>& answer) { return answer.value_or(false); };
  auto settles = [](const Result<std::optional<OutboxStatus>>& answer) {
    return answer.has_value() && answer->has_value();
  };
  // Functions and not results, so that each write runs between two readings of the counters.
  const std::pair<const char*, std::function<bool()>> writes[] = {
      {"step data_open",
       [&] { return held(record_outbox_submission_step(*outbox_, e.id, 1, SubmissionStep::DataOpen, {}, 200)); }},
      {"step data_accepted",
       [&] {
         return held(record_outbox_submission_step(*outbox_, e.id, 1, SubmissionStep::DataAccepted, delivered, 201));
       }},
      {"sent copy owed", [&] { return settles(record_outbox_sent_copy_owed(*outbox_, e.id, 1, delivered, 900, 202)); }},
      {"attempt outcome",
       [&] { return settles(record_outbox_attempt_outcome(*outbox_, e.id, 1, delivered, std::nullopt, 203)); }},
      {"failure", [&] { return held(record_outbox_failure(*outbox_, e.id, 1, refused, 900, 204)); }},
      {"uncounted failure",
       [&] { return held(record_outbox_uncounted_failure(*outbox_, e.id, 1, refused, 900, 205)); }},
      {"release", [&] { return held(release_outbox_claim(*outbox_, e.id, 1, 206)); }},
      {"outcome", [&] { return record_outbox_outcome(*outbox_, e.id, delivered, 207).has_value(); }},
  };
  // Brings the pages of the outbox list and the accounts into the cache, or shows that they are
  // still there. An ASSERT inside a lambda leaves only the lambda, so the loop goes on after a
  // failure.
  auto read_back = [&] {
    ASSERT_TRUE(list_outbox_entries(*outbox_, account_).has_value());
    ASSERT_TRUE(list_accounts(*accounts_).has_value());
  };
  for (const auto& [name, write] : writes) {
    // The writes end or change the claim, so the row is made attempt 1's again before each one.
    // This update is done before the first reading and is not counted.
    exec_sql(db_, "UPDATE outbox SET status = 'Sending', attempts = 1");
    read_back();
    const PageCounts before = page_counts(db_);
    ASSERT_TRUE(write()) << name;
    const PageCounts after_write = page_counts(db_);
    // The message alone is more than 600 pages, so a write that touched it would go far over 10.
    EXPECT_LT(after_write.written - before.written, 10) << name;
    read_back();
    // Compared with the reading after the write, so only misses from the second read_back count.
    // One dropped page would have to be fetched again and raise the number.
    EXPECT_EQ(page_counts(db_).missed, after_write.missed) << name << ": the cache kept what was read";
  }
  // Failures and a release came after the outcomes were written, and none of them changed the
  // recipients.
  EXPECT_EQ(get_outbox_entry(*outbox_, e.id)->recipients, delivered);

  // Withdrawn, the row takes its message with it.
  exec_sql(db_, "UPDATE outbox SET status = 'Sending', attempts = 1");
  // The row was released or settled by the last write of the loop, so it has to be held by attempt
  // 1 again before it can be withdrawn.
  ASSERT_EQ(withdraw_outbox_entry(*outbox_, e.id, 1), true);
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM outbox_messages"), 0);
}

// The message of a send that holds its row stays in the log, out of the
// database file, until the send is done with it: copied there first, it
// would reach the file twice, as itself and again wiped. A queued message
// longer than the log's limit is copied at once, as every such write is.
TEST_F(OutboxTest, AHeldSendsMessageReachesTheFileOnlyOnceItIsDone) {
  // More than the log holds before the writer copies it (32 MiB) once sealed.
  std::string message = "From: a@example.org\r\n\r\n";
  while (message.size() < 25'000'000) message += std::string(76, 'B') + "\r\n";
  // A double, so that the difference of two sizes may be negative; the unsigned type of file_size
  // would wrap round to a huge number.
  auto file_size = [&] { return static_cast<double>(std::filesystem::file_size(db_path())); };

  OutboxEntry queued = entry();
  const double before_queued = file_size();
  ASSERT_EQ(enqueue_outbox_message(*outbox_, queued, message), queued.id);
  // This case also shows that the message is long enough to be copied. Without it the small growth
  // checked for the held row would prove nothing.
  EXPECT_GT(file_size() - before_queued, 30e6) << "a queued message is copied as any long write";

  OutboxEntry held = entry();
  // The row is stored already claimed by its send. attempts is left at its default, so the claim's
  // number is 0 in the calls below.
  held.status = OutboxStatus::Sending;
  held.submission = SubmissionStep::BeforeData;
  held.next_attempt_at = std::nullopt;
  const double before_held = file_size();
  ASSERT_EQ(enqueue_outbox_message(*outbox_, held, message), held.id);
  // Another write after the message, so the check also covers that a small write during the send
  // does not start the copying.
  ASSERT_EQ(record_outbox_submission_step(*outbox_, held.id, 0, SubmissionStep::DataOpen, {}, 200), true);
  // Measured before the withdrawal, while the row is still held; the limit of 1e6 leaves room for
  // other pages but not for the message.
  EXPECT_LT(file_size() - before_held, 1e6) << "held back while the send runs";
  ASSERT_EQ(withdraw_outbox_entry(*outbox_, held.id, 0), true);
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM outbox_messages WHERE outbox_id = ?1", {held.id.to_string()}), 0);
}

// A queued message is stored in sealed parts and handed out whole; it opens
// only as the message of its own row: not with another row's message in its
// place, nor with another sealed value of its row, nor with two of its parts
// swapped or one of them left out.
TEST_F(OutboxTest, AQueuedMessageOpensOnlyAsItsOwnRowsMessage) {
  // Three parts, lines of Base64 as an attachment is sent.
  std::string long_message = "From: a@example.org\r\nSubject: long\r\n\r\n";
  while (long_message.size() < 2'500'000) long_message += std::string(76, 'Q') + "\r\n";
  // A character of two bytes at the very end, so the text is not all ASCII and the last part has
  // to come back complete.
  long_message += "é";
  struct Move {
    const char* name;
    const char* sql;  // ?1 the row claimed, ?2 the other row
  };
  // Each statement is given both ids, so those that need only the first mention ?2 in a condition
  // that is always true; SQLite refuses to bind a parameter a statement does not have. The case
  // without SQL is the control that must open.
  const Move moves[] = {
      {"none", nullptr},
      {"another row's message",
       "UPDATE outbox_messages SET raw_message_sealed = "
       "(SELECT raw_message_sealed FROM outbox_messages WHERE outbox_id = ?2 AND part = 0) "
       "WHERE outbox_id = ?1 AND part = 0"},
      {"its own recipients",
       "UPDATE outbox_messages SET raw_message_sealed = "
       "(SELECT recipients_sealed FROM outbox WHERE id = ?1 AND ?2 IS NOT NULL) WHERE outbox_id = ?1 AND part = 0"},
      // Through free numbers: the key holds one row per part.
      {"two parts swapped",
       "UPDATE outbox_messages SET part = CASE part WHEN 0 THEN 11 WHEN 1 THEN 10 ELSE part + 10 END "
       "WHERE outbox_id = ?1 AND ?2 IS NOT NULL"},
      {"a part left out", "DELETE FROM outbox_messages WHERE outbox_id = ?1 AND part = 2 AND ?2 IS NOT NULL"},
  };
  int n = 0;
  for (const auto& [name, sql] : moves) {
    // Each case in an account of its own: its changed row is the one due.
    const Uuid account = add_account("case" + std::to_string(++n) + "@example.org");
    OutboxEntry first = entry();
    first.account_id = account;
    first.next_attempt_at = std::nullopt;
    // A copy with its own row and message ids. Being created at 200 and not 100, it comes after
    // the first, so the claim below takes the changed row.
    OutboxEntry second = first;
    second.id = new_uuid_v4();
    second.message_id = new_uuid_v4();
    second.created_at = 200;
    ASSERT_EQ(enqueue_outbox_message(*outbox_, first, long_message), first.id);
    ASSERT_EQ(enqueue_outbox_message(*outbox_, second, "From: a@example.org\r\n\r\nsecond"), second.id);
    // The later statements name parts 0, 1 and 2, so the message must have exactly these three.
    EXPECT_EQ(query_int(db_, "SELECT count(*) FROM outbox_messages WHERE outbox_id = ?1", {first.id.to_string()}), 3);
    if (sql != nullptr) {
      exec_sql(db_, sql, {first.id.to_string(), second.id.to_string()});
      // Second half of the swap: 0, 1 and 2 were moved to 11, 10 and 12, and taking 10 off gives
      // 1, 0 and 2. In the other cases no part is 10 or higher and nothing changes.
      exec_sql(db_, "UPDATE outbox_messages SET part = part - 10 WHERE outbox_id = ?1 AND part >= 10",
               {first.id.to_string()});
    }
    auto claimed = claim_next_outbox_entry(*outbox_, account, 300);
    if (sql == nullptr) {
      ASSERT_TRUE(claimed.has_value() && claimed->has_value());
      EXPECT_EQ((*claimed)->raw_message, long_message) << "whole, in its order";
      continue;
    }
    // The claim must fail as a whole. Handing out an altered message, or answering that no row is
    // due, would both be wrong.
    ASSERT_FALSE(claimed.has_value()) << name;
    EXPECT_EQ(claimed.error().diagnostic, "store.outbox.crypto_failed") << name;
  }

  // Parts are cut between characters.
  std::string one_line = "From: a@example.org\r\n\r\n";
  // The header is 23 bytes and each of these characters takes two, so they start at odd offsets
  // and a cut at an even number of bytes would split one. The text has no line break a cut could
  // use instead.
  for (int i = 0; i < 700'000; ++i) one_line += "é";
  OutboxEntry e = entry();
  e.account_id = add_account("line@example.org");
  e.next_attempt_at = std::nullopt;
  ASSERT_EQ(enqueue_outbox_message(*outbox_, e, one_line), e.id);
  // About 1,400,000 bytes make two parts, so there is one cut, and the claim below must join the
  // text at it unchanged.
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM outbox_messages WHERE outbox_id = ?1", {e.id.to_string()}), 2);
  auto claimed = claim_next_outbox_entry(*outbox_, e.account_id, 300);
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  EXPECT_EQ((*claimed)->raw_message, one_line);
}

// A send holds its row claimed before its dialogue; released, the row waits
// at once as a queued one does, and withdrawn it is gone.
TEST_F(OutboxTest, AHeldRowIsReleasedToTheQueueOrWithdrawn) {
  OutboxEntry e = entry();
  e.status = OutboxStatus::Sending;
  e.submission = SubmissionStep::BeforeData;
  e.next_attempt_at = std::nullopt;
  // A row held from the start has attempt 0, since no claim has raised it; the calls of its send
  // pass 0 until the row is released.
  e.attempts = 0;
  const Uuid id = enqueue(e);
  EXPECT_EQ(read(id).submission, SubmissionStep::BeforeData);
  // The row has no next attempt and would be due at once if it were Queued; its status is what
  // keeps it from being claimed.
  EXPECT_FALSE(claim_next_outbox_entry(*outbox_, account_, 100)->has_value()) << "held by its send";
  ASSERT_EQ(record_outbox_submission_step(*outbox_, id, 0, SubmissionStep::DataOpen, {}, 150), true);
  // The release works although the data was already open, and it clears the step, so the next
  // claim starts without one.
  EXPECT_EQ(release_outbox_claim(*outbox_, id, 0, 200), true);
  const OutboxEntry released = read(id);
  EXPECT_EQ(released.status, OutboxStatus::Queued);
  EXPECT_EQ(released.submission, std::nullopt);
  EXPECT_EQ(released.next_attempt_at, std::nullopt);
  EXPECT_EQ(released.attempts, 0u);
  auto claimed = claim_next_outbox_entry(*outbox_, account_, 200);
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  // The row is Sending again, as it was under the first send, and only the attempt number shows
  // that this caller is no longer its holder.
  EXPECT_EQ(withdraw_outbox_entry(*outbox_, id, 0), false) << "claimed again, by attempt 1";
  EXPECT_EQ(withdraw_outbox_entry(*outbox_, id, 1), true);
  EXPECT_TRUE(list_outbox_entries(*outbox_, account_)->empty());
}

// A delivery whose Sent copy failed stays delivered with the copy owed: never
// claimed for a submission, handed to its account's drain for the copy once
// due (told apart from a cut-off attempt), and settled by the copy.
TEST_F(OutboxTest, AnOwedSentCopyIsHandedOutWhenDueAndNeverResubmitted) {
  struct Case {
    const char* name;
    std::vector<RecipientOutcome> outcomes;
    OutboxStatus status;
  };
  // Both have nobody left to try, one with all recipients reached and one with a refusal, so the
  // row may end in either of two statuses while the copy is owed.
  const std::vector<Case> cases = {
      {"all delivered",
       {outcome("a@example.org", RecipientState::Accepted, 250),
        outcome("b@example.org", RecipientState::Accepted, 250)},
       OutboxStatus::Accepted},
      {"one refused for good",
       {outcome("a@example.org", RecipientState::Accepted, 250),
        outcome("b@example.org", RecipientState::PermanentFailure, 550)},
       OutboxStatus::PartiallyAccepted},
  };
  // Moved on by 1000 for each case, so the times of the second do not overlap with those of the
  // first. The row of the first case stays in the table, settled.
  std::int64_t now = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxEntry e = entry();
    e.next_attempt_at = std::nullopt;
    const Uuid id = enqueue(e);
    auto claimed = claim_next_outbox_entry(*outbox_, account_, now);
    ASSERT_TRUE(claimed.has_value() && claimed->has_value());
    const std::uint32_t attempts = (*claimed)->entry.attempts;
    ASSERT_EQ(record_outbox_submission_step(*outbox_, id, attempts, SubmissionStep::DataAccepted, c.outcomes, now),
              true);
    // No outcomes are passed; the status comes from those stored with the step just before. The
    // retry time is kept even though no recipient is open, because it is now the time for the
    // copy.
    EXPECT_EQ(settled(record_outbox_sent_copy_owed(*outbox_, id, attempts, {}, now + 60, now)),
              std::optional(c.status));
    const OutboxEntry owed = read(id);
    EXPECT_EQ(owed.status, c.status);
    // The step remains on the row. Together with a settled status and a next attempt it marks the
    // copy as owed.
    EXPECT_EQ(owed.submission, SubmissionStep::DataAccepted);
    EXPECT_EQ(owed.next_attempt_at, now + 60);

    EXPECT_EQ(has_due_outbox_entry(*outbox_, account_, now + 59), false);
    EXPECT_EQ(has_due_outbox_entry(*outbox_, account_, now + 60), true);
    // The row has a next attempt that is long past, yet a claim for sending must not take it.
    EXPECT_FALSE(claim_next_outbox_entry(*outbox_, account_, now + 100000)->has_value()) << "never resubmitted";
    // With a stale limit of 0 no row can count as left hanging, so whatever is handed out here
    // comes from the due copy alone: nothing at 59 seconds, the row at 60.
    EXPECT_FALSE(claim_delivered_outbox_entry(*outbox_, account_, 0, now + 59)->has_value()) << "not due yet";
    auto again = claim_delivered_outbox_entry(*outbox_, account_, 0, now + 60);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->entry.id, id);
    // True because the outcomes were already settled before the row was handed out; the row itself
    // is Sending again and no longer shows that.
    EXPECT_TRUE((*again)->delivery_settled);
    EXPECT_EQ((*again)->entry.status, OutboxStatus::Sending);
    EXPECT_EQ(read(id).status, OutboxStatus::Sending);
    EXPECT_FALSE(claim_delivered_outbox_entry(*outbox_, account_, 0, now + 61)->has_value()) << "taken once";
    // Still the number of the first claim, as taking the row for its copy does not raise it. The
    // offered time, now + 200, is dropped because nothing is owed any more.
    EXPECT_EQ(settled(record_outbox_attempt_outcome(*outbox_, id, attempts, {}, now + 200, now + 70)),
              std::optional(c.status));
    const OutboxEntry filed = read(id);
    EXPECT_EQ(filed.submission, std::nullopt);
    EXPECT_EQ(filed.next_attempt_at, std::nullopt);
    // With step and next attempt both cleared the row does not come due again, however late it is
    // asked for.
    EXPECT_EQ(has_due_outbox_entry(*outbox_, account_, now + 100000), false);
    now += 1000;
  }
}

}  // namespace
}  // namespace larkspine::mail::store::testing
