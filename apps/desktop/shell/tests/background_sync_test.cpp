// The background task against the real servers: Dovecot (deliveries straight
// into the maildir), aiosmtpd, the real keyring, the SQLCipher store and a
// notification service on the session bus whose call log is read back.

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/app_handle.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include <larkspine/mail/desktop/shell.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/store/change_queue.hpp>
#include <larkspine/mail/store/mailboxes.hpp>
#include <larkspine/mail/store/messages.hpp>
#include <larkspine/mail/store/outbox.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "servers_support.hpp"
#include "background_sync/background_sync.hpp"
#include "sync_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using background_sync::PassKind;

std::string message(std::string_view subject) {
  return "From: Ann <ann@example.org>\r\nTo: alice@example.org\r\nSubject: " + std::string(subject) +
         "\r\nMessage-ID: <" + std::string(subject) +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n";
}

class BackgroundSyncTest : public testing::ServersTest {
 protected:
  void SetUp() override {
    start_servers({{"alice", "correct horse"}, {"bob", "correct horse"}});
    if (IsSkipped() || HasFatalFailure()) return;
    if (!notifications_.running()) GTEST_SKIP() << "needs python3-dbusmock on a session bus";
    sync_engine_.manage(state_);
    sync_engine_.set_server_trust_for_testing(engine_.server_trust());
    sync_engine_.set_notifier(new_desktop_notifier(glib_main_thread()));
    alice_ = add_account("alice", "correct horse");
    ASSERT_FALSE(alice_.empty());
  }

  std::string add_account(const std::string& user, const std::string& password) {
    const auto added =
        call("account_add", testing::local_account_args(user, dovecot_->tls_port(), smtp_->port(), password));
    EXPECT_EQ(added.kind, testing::Answer::Ok) << added.text;
    if (added.kind != testing::Answer::Ok) return {};
    // The folder list puts INBOX into the store, so that passes can sync it.
    EXPECT_EQ(call("mailboxes_list", {{"accountId", added.value()["id"]}}).kind, testing::Answer::Ok);
    return added.value()["id"].get<std::string>();
  }

  void settings(DesktopSettings value) { state_->settings->replace(clamp_settings(value)); }
  void pass(PassKind kind = PassKind::Full) {
    testing::run_to_end(sync_engine_.runtime(), [&] { return sync_.run_pass(kind); });
  }
  void deliver(std::string_view user, std::string_view subject, std::string_view flags = "") {
    ASSERT_TRUE(dovecot_->deliver(user, "INBOX", message(subject), flags));
  }
  // Connections Dovecot has seen so far (each one logs an imap-login line).
  std::size_t imap_connections() const {
    std::ifstream in(dovecot_->directory() / "dovecot.log");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.find("imap-login:") != std::string::npos;
    return count;
  }

  Uuid id_of(const std::string& text) { return *parse_account_id(text); }
  store::MailboxRecord mailbox(const std::string& account, std::string_view name) {
    return *resolve_cached_mailbox(state_->mailboxes, id_of(account), name);
  }
  store::MessageRecord stored(const std::string& account, std::uint32_t uid) {
    auto found = store::find_by_remote_uid(state_->messages, mailbox(account, "INBOX").id, uid);
    EXPECT_TRUE(found && *found) << "no stored message with UID " << uid;
    return **found;
  }
  Uuid queue(const std::string& account, const store::LocalChange& change, std::int64_t created_at) {
    auto id = store::enqueue_change(state_->change_queue, id_of(account), change, created_at);
    EXPECT_TRUE(id.has_value());
    return *id;
  }
  // Every queued change of the account, with its attempts and last diagnostic.
  std::vector<store::QueuedChange> queued(const std::string& account) {
    return *store::pending_changes(state_->change_queue, id_of(account), 1000, 1000);
  }
  static std::string diagnostic(const store::QueuedChange& change) {
    return change.last_error ? change.last_error->diagnostic.value_or("") : "";
  }

  // As the frontend shows a message: listed, then opened (which stores its row).
  // The opened message's UIDVALIDITY, as the reader pane sends it back.
  std::uint32_t open(std::uint32_t uid) {
    EXPECT_EQ(call("messages_list", {{"accountId", alice_}, {"mailbox", "INBOX"}}).kind, testing::Answer::Ok);
    const auto opened = call("message_get", {{"accountId", alice_}, {"mailbox", "INBOX"}, {"uid", uid}});
    EXPECT_EQ(opened.kind, testing::Answer::Ok) << opened.text;
    return opened.kind == testing::Answer::Ok ? opened.value()["uid_validity"].get<std::uint32_t>() : 0;
  }
  testing::Answer set_flags(std::uint32_t uid, std::uint32_t uv, bool seen, bool flagged) {
    return call("message_set_flags", {{"accountId", alice_},
                                      {"mailbox", "INBOX"},
                                      {"uid", uid},
                                      {"seen", seen},
                                      {"flagged", flagged},
                                      {"answered", false},
                                      {"expectedUidValidity", uv}});
  }
  std::string server_flags(std::string_view mailbox, std::uint32_t uid) {
    return dovecot_
        ->doveadm({"fetch", "-u", "alice", "flags", "mailbox", std::string(mailbox), "uid", std::to_string(uid)})
        .value_or("doveadm failed");
  }
  std::string subjects(std::string_view mailbox) {
    return dovecot_->doveadm({"fetch", "-u", "alice", "hdr.subject", "mailbox", std::string(mailbox), "all"})
        .value_or("doveadm failed");
  }

  testing::NotificationService notifications_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  Engine sync_engine_{EnginePorts{.main_thread = std::make_shared<InlineMainThread>(), .clock = clock_}};
  background_sync::BackgroundSync sync_{sync_engine_};
  std::string alice_;
};

TEST_F(BackgroundSyncTest, TheLoopPassesOnTheSecondTickAndNotifiesOnlyAfterTheFirstListing) {
  settings({.background_sync_enabled = true, .sync_interval_secs = 30});
  deliver("alice", "one");
  background_sync::spawn_background_sync(sync_engine_);
  ASSERT_TRUE(clock_->tick());  // 15 s: no pass
  deliver("alice", "two");
  ASSERT_TRUE(clock_->tick());  // 30 s: the first pass records the listing, posts nothing
  deliver("alice", "three");
  ASSERT_TRUE(clock_->tick());  // 15 s
  EXPECT_TRUE(notifications_.wait_for(1, std::chrono::milliseconds(200)).empty());
  ASSERT_TRUE(clock_->tick());  // 30 s: one new message
  EXPECT_EQ(notifications_.wait_for(1), (std::vector<std::string>{"New mail|For alice@example.org"}));
  // The first pass also synchronised INBOX into the store.
  EXPECT_TRUE(store::find_by_remote_uid(state_->messages, mailbox(alice_, "INBOX").id, 1).value_or(std::nullopt));
}

// More new mail than `message_fetch_limit`: one pass takes all of it, in
// batches of the limit within one login, and the listing adds the other.
TEST_F(BackgroundSyncTest, APassCatchesTheInboxUpInOneSession) {
  settings({.background_sync_enabled = true, .message_fetch_limit = 10});
  for (int i = 1; i <= 25; ++i) deliver("alice", "m" + std::to_string(i));
  const std::size_t before = imap_connections();
  pass();
  EXPECT_EQ(imap_connections() - before, 2u) << "one login for the sync, one for the listing";
  for (std::uint32_t uid = 1; uid <= 25; ++uid) EXPECT_EQ(stored(alice_, uid).subject, "m" + std::to_string(uid));
  EXPECT_EQ(mailbox(alice_, "INBOX").last_uid, 25u);
}

TEST_F(BackgroundSyncTest, NotificationTextsFollowTheSettings) {
  settings({.background_sync_enabled = true});
  pass();
  for (const char* subject : {"a", "b", "c"}) deliver("alice", subject);
  settings({.background_sync_enabled = true, .show_account_in_notifications = false});
  pass();
  EXPECT_EQ(notifications_.wait_for(1), (std::vector<std::string>{"3 new messages|Open Quillpost to read it."}));

  // Notifications off: nothing posted, but the listing is still replaced, so
  // the next pass counts only what came after.
  deliver("alice", "d");
  settings({.background_sync_enabled = true, .new_mail_notifications = false});
  pass();
  deliver("alice", "e");
  settings({.background_sync_enabled = true});
  pass();
  EXPECT_EQ(notifications_.wait_for(2),
            (std::vector<std::string>{"3 new messages|Open Quillpost to read it.", "New mail|For alice@example.org"}));
}

TEST_F(BackgroundSyncTest, AMissingPasswordOrARemovedAccountSkipsOnlyThatAccount) {
  const std::string bob = add_account("bob", "correct horse");
  ASSERT_FALSE(bob.empty());
  settings({.background_sync_enabled = true});
  pass();
  deliver("alice", "for-alice");
  deliver("bob", "for-bob");
  delete_keychain_secret(*state_->keychain, alice_);
  log::CaptureForTesting capture;
  pass();
  EXPECT_EQ(notifications_.wait_for(1), (std::vector<std::string>{"New mail|For bob@example.org"}));
  std::size_t skipped = 0;
  for (const auto& event : capture.events()) {
    skipped += event.message == "background_sync.credential_unavailable" &&
               event.target == "larkspine_mail_desktop::background_sync";
  }
  EXPECT_EQ(skipped, 1u);

  // Bob removed between passes: his server is not contacted at all.
  ASSERT_EQ(call("account_remove", {{"accountId", bob}}).kind, testing::Answer::Ok);
  deliver("bob", "after-removal");
  std::ifstream before_log(dovecot_->directory() / "dovecot.log");
  std::stringstream before;
  before << before_log.rdbuf();
  pass();
  std::ifstream after_log(dovecot_->directory() / "dovecot.log");
  std::stringstream after;
  after << after_log.rdbuf();
  EXPECT_EQ(after.str().substr(before.str().size()).find("user=<bob>"), std::string::npos);
  EXPECT_EQ(notifications_.wait_for(2, std::chrono::milliseconds(300)).size(), 1u);
}

TEST_F(BackgroundSyncTest, WithSyncOffAndNothingQueuedNothingConnects) {
  // Default settings (sync off) and nothing queued: the maintenance passes
  // touch no server.
  const std::size_t before = imap_connections();
  ASSERT_GT(before, 0u) << "adding the account logged in";
  background_sync::spawn_background_sync(sync_engine_);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(clock_->tick());
  EXPECT_EQ(imap_connections(), before);
  EXPECT_TRUE(smtp_->events().empty());
}

TEST_F(BackgroundSyncTest, ReplayRecordsUnreplayableChangesAndStopsAtTheAttemptBound) {
  deliver("alice", "m1");
  settings({.background_sync_enabled = true});
  pass();  // stores UID 1 and INBOX's UIDVALIDITY
  const auto m1 = stored(alice_, 1);
  const Uuid folder = queue(alice_, store::change::CreateFolder{id_of(alice_), "New"}, 100);
  const Uuid copy = queue(alice_, store::change::Copy{m1.id, mailbox(alice_, "INBOX").id}, 101);
  const Uuid move = queue(alice_, store::change::Move{m1.id, new_uuid_v4()}, 102);
  const Uuid gone = queue(alice_, store::change::Delete{new_uuid_v4()}, 103);
  // One short of the bound: tried once more, then never read again.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(store::record_change_failure(state_->change_queue, folder, new_mail_error(MailErrorKind::Internal)));
  }

  for (int i = 0; i < 3; ++i) pass(PassKind::Maintenance);
  std::map<Uuid, store::QueuedChange> rows;
  for (auto& row : queued(alice_)) rows.emplace(row.id, row);
  ASSERT_EQ(rows.size(), 4u) << "failed changes stay queued";
  EXPECT_EQ(rows[folder].attempts, 8u);
  EXPECT_EQ(diagnostic(rows[folder]), "change.target_not_resolvable");
  EXPECT_EQ(rows[copy].attempts, 3u);
  EXPECT_EQ(diagnostic(rows[copy]), "change.kind_not_replayable");
  EXPECT_EQ(rows[move].attempts, 3u);
  EXPECT_EQ(diagnostic(rows[move]), "change.destination_folder_unknown");
  EXPECT_EQ(diagnostic(rows[gone]), "change.target_not_resolvable");
  EXPECT_TRUE(
      store::pending_changes(state_->change_queue, id_of(alice_), store::kReplayAttemptBound, 50).value().size() == 3u);
}

TEST_F(BackgroundSyncTest, ATransientFailureEndsTheAccountsReplay) {
  deliver("alice", "m1");
  deliver("alice", "m2");
  settings({.background_sync_enabled = true});
  pass();
  const Uuid first = queue(alice_, store::change::SetFlag{stored(alice_, 1).id, "\\Seen", true}, 100);
  const Uuid second = queue(alice_, store::change::SetFlag{stored(alice_, 2).id, "\\Flagged", true}, 101);
  dovecot_->stop_server();
  // An outage of any length costs no attempts: the error is kept, the count stays.
  for (std::uint32_t i = 0; i < store::kReplayAttemptBound + 2; ++i) pass(PassKind::Maintenance);
  std::map<Uuid, store::QueuedChange> rows;
  for (auto& row : queued(alice_)) rows.emplace(row.id, row);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[first].attempts, 0u);
  ASSERT_TRUE(rows[first].last_error);
  EXPECT_EQ(rows[first].last_error->retryable, RetryClass::Transient);
  EXPECT_EQ(rows[second].attempts, 0u) << "later changes are left untouched";
  EXPECT_FALSE(rows[second].last_error);
  ASSERT_TRUE(dovecot_->start_server());

  // A refused login (a password changed elsewhere) costs no attempts either.
  ASSERT_TRUE(set_keychain_secret(*state_->keychain, alice_, "not the password"));
  for (int i = 0; i < 3; ++i) pass(PassKind::Maintenance);  // each refusal waits out the server's delay
  rows.clear();
  for (auto& row : queued(alice_)) rows.emplace(row.id, row);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[first].attempts, 0u);
  ASSERT_TRUE(rows[first].last_error);
  EXPECT_EQ(rows[first].last_error->code, MailErrorKind::AuthenticationFailed);
  EXPECT_FALSE(rows[second].last_error) << "later changes are left untouched";

  ASSERT_TRUE(set_keychain_secret(*state_->keychain, alice_, "correct horse"));
  pass(PassKind::Maintenance);
  EXPECT_TRUE(queued(alice_).empty()) << "both replayed once the server takes them";
}

TEST_F(BackgroundSyncTest, ChangesQueuedWhileOfflineAreReplayedOnceTheServerIsBack) {
  deliver("alice", "flagged", "F");
  deliver("alice", "to-archive");
  settings({.background_sync_enabled = true});
  pass();
  queue(alice_, store::change::SetFlag{stored(alice_, 1).id, "\\Seen", true}, 100);
  queue(alice_, store::change::Move{stored(alice_, 2).id, mailbox(alice_, "Archive").id}, 101);
  dovecot_->stop_server();
  pass(PassKind::Maintenance);
  EXPECT_EQ(queued(alice_).size(), 2u);
  ASSERT_TRUE(dovecot_->start_server());
  log::CaptureForTesting capture;
  pass(PassKind::Maintenance);  // also with sync off
  EXPECT_TRUE(queued(alice_).empty());
  const auto replayed = capture.find("background_sync.offline_changes_replayed");
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->field("applied"), "2");
  // Only \Seen was added: \Flagged set on the server stays.
  const auto flags = dovecot_->doveadm({"fetch", "-u", "alice", "flags", "mailbox", "INBOX", "uid", "1"});
  ASSERT_TRUE(flags);
  EXPECT_NE(flags->find("\\Flagged"), std::string::npos) << *flags;
  EXPECT_NE(flags->find("\\Seen"), std::string::npos) << *flags;
  const auto archived = dovecot_->doveadm({"fetch", "-u", "alice", "hdr.subject", "mailbox", "Archive"});
  ASSERT_TRUE(archived);
  EXPECT_NE(archived->find("to-archive"), std::string::npos) << *archived;
}

// With the default settings nothing synchronises INBOX; the listing and the
// reading record its UIDVALIDITY. The replay checks the one the command was
// given, or the recorded one for a change queued without it.
TEST_F(BackgroundSyncTest, ChangesQueuedByTheCommandsReplayWithTheirOwnUidValidity) {
  deliver("alice", "star-me");
  deliver("alice", "archive-me");
  deliver("alice", "answer-me");
  const std::uint32_t uv = open(1);
  ASSERT_EQ(open(2), uv);
  ASSERT_EQ(open(3), uv);
  ASSERT_EQ(mailbox(alice_, "INBOX").uid_validity, uv) << "no synchronisation ran, the listing recorded it";
  // Queued without a value: the mailbox row tells. Queued with another
  // value (as the server may have changed since): the guard refuses it.
  queue(alice_, store::change::SetFlag{stored(alice_, 3).id, "\\Answered", true}, 100);
  const Uuid stale_row = queue(alice_, store::change::SetFlag{stored(alice_, 3).id, "\\Flagged", true, uv + 1}, 101);

  dovecot_->stop_server();
  ASSERT_EQ(set_flags(1, uv, true, true).kind, testing::Answer::Ok);
  const auto moved = call(
      "message_move",
      {{"accountId", alice_}, {"mailbox", "INBOX"}, {"uid", 2}, {"toMailbox", "Archive"}, {"expectedUidValidity", uv}});
  ASSERT_EQ(moved.kind, testing::Answer::Ok) << moved.text;
  // A UIDVALIDITY other than the recorded one names another message than the
  // stored row: not queued, the server's failure is answered.
  const auto stale = set_flags(3, uv + 1, true, true);
  ASSERT_EQ(stale.kind, testing::Answer::ErrorValue) << stale.text;
  EXPECT_EQ(stale.value()["code"], "ImapUnavailable");
  ASSERT_EQ(queued(alice_).size(), 6u);
  ASSERT_TRUE(dovecot_->start_server());

  pass(PassKind::Maintenance);
  const auto rows = queued(alice_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, stale_row);
  EXPECT_EQ(rows[0].attempts, 1u);
  EXPECT_EQ(diagnostic(rows[0]), "uidvalidity changed since the message list was fetched; refresh before acting");
  EXPECT_NE(server_flags("INBOX", 1).find("\\Seen"), std::string::npos) << server_flags("INBOX", 1);
  EXPECT_NE(server_flags("INBOX", 1).find("\\Flagged"), std::string::npos) << server_flags("INBOX", 1);
  EXPECT_NE(subjects("Archive").find("archive-me"), std::string::npos) << subjects("Archive");
  EXPECT_EQ(subjects("INBOX").find("archive-me"), std::string::npos) << subjects("INBOX");
  EXPECT_NE(server_flags("INBOX", 3).find("\\Answered"), std::string::npos) << server_flags("INBOX", 3);
  EXPECT_EQ(server_flags("INBOX", 3).find("\\Flagged"), std::string::npos) << server_flags("INBOX", 3);

  // The replayed changes are in the cache: offline, the list shows them.
  dovecot_->stop_server();
  const auto listed = call("messages_list", {{"accountId", alice_}, {"mailbox", "INBOX"}});
  ASSERT_EQ(listed.kind, testing::Answer::Ok) << listed.text;
  std::map<std::uint32_t, json::Json> by_uid;
  for (const auto& summary : listed.value()) by_uid[summary["uid"].get<std::uint32_t>()] = summary;
  EXPECT_FALSE(by_uid.contains(2)) << "moved away";
  ASSERT_TRUE(by_uid.contains(1));
  EXPECT_EQ(by_uid[1]["flagged"], true);
  EXPECT_EQ(by_uid[1]["seen"], true);
  EXPECT_EQ(by_uid[1]["uid_validity"], uv);
  ASSERT_TRUE(by_uid.contains(3));
  EXPECT_EQ(by_uid[3]["flagged"], false);
  EXPECT_EQ(by_uid[3]["answered"], true);
}

// Marked read offline, then unread and deleted once the server is back: the
// queued changes must not undo the later direct ones.
TEST_F(BackgroundSyncTest, ADirectChangeDropsTheQueuedChangesItSupersedes) {
  deliver("alice", "read-then-unread");  // opening it marks it read on the server
  deliver("alice", "moved-then-deleted");
  deliver("alice", "other");
  const std::uint32_t uv = open(1);
  open(2);
  open(3);
  dovecot_->stop_server();
  ASSERT_EQ(set_flags(1, uv, true, false).kind, testing::Answer::Ok);
  ASSERT_EQ(set_flags(2, uv, false, true).kind, testing::Answer::Ok);
  ASSERT_EQ(call("message_move", {{"accountId", alice_},
                                  {"mailbox", "INBOX"},
                                  {"uid", 2},
                                  {"toMailbox", "Archive"},
                                  {"expectedUidValidity", uv}})
                .kind,
            testing::Answer::Ok);
  ASSERT_EQ(set_flags(3, uv, true, true).kind, testing::Answer::Ok);
  ASSERT_EQ(queued(alice_).size(), 10u);
  ASSERT_TRUE(dovecot_->start_server());

  // Directly: unread (a flag change supersedes the queued flags of that message),
  // and a delete (which supersedes everything queued for its message).
  ASSERT_EQ(set_flags(1, uv, false, false).kind, testing::Answer::Ok);
  const auto deleted =
      call("message_delete", {{"accountId", alice_}, {"mailbox", "INBOX"}, {"uid", 2}, {"expectedUidValidity", uv}});
  ASSERT_EQ(deleted.kind, testing::Answer::Ok) << deleted.text;
  const auto rows = queued(alice_);
  ASSERT_EQ(rows.size(), 3u) << "only the other message's changes stay";
  for (const auto& row : rows) {
    EXPECT_EQ(std::get<store::change::SetFlag>(row.change).message_id, stored(alice_, 3).id);
  }

  pass(PassKind::Maintenance);
  EXPECT_TRUE(queued(alice_).empty());
  EXPECT_EQ(server_flags("INBOX", 1).find("\\Seen"), std::string::npos) << server_flags("INBOX", 1);
  EXPECT_NE(server_flags("INBOX", 3).find("\\Flagged"), std::string::npos) << server_flags("INBOX", 3);
  EXPECT_EQ(subjects("Archive").find("moved-then-deleted"), std::string::npos) << subjects("Archive");
  EXPECT_NE(subjects("Trash").find("moved-then-deleted"), std::string::npos) << subjects("Trash");
}

TEST_F(BackgroundSyncTest, AQueuedMessageIsDeliveredByALaterPassAlsoWithSyncOff) {
  store::OutboxEntry entry;
  entry.account_id = id_of(alice_);
  entry.message_id = new_uuid_v4();
  store::RecipientOutcome recipient;
  recipient.recipient = "bob@example.org";
  entry.recipients = {recipient};
  entry.created_at = entry.updated_at = 100;
  const std::string raw =
      "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: queued\r\nMessage-ID: <queued@example.org>\r\n"
      "\r\nhello\r\n";
  ASSERT_TRUE(store::enqueue_outbox_message(state_->outbox, entry, raw));
  // Default settings: background sync off, the maintenance pass on its interval.
  background_sync::spawn_background_sync(sync_engine_);
  log::CaptureForTesting capture;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(clock_->tick());
  const auto events = smtp_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "data");
  const auto drained = capture.find("background_sync.outbox_drained");
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->field("sent"), "1");
}

// A queued message that will not be sent again is told on the desktop:
// refused for good, refused for some recipients, failed after the data, or
// given up after hanging in Sending. The texts name no subject or recipient,
// and the account only when the settings name it for new mail as well.
TEST_F(BackgroundSyncTest, AQueuedMessageThatFailsForGoodIsToldInANotification) {
  std::int64_t created = 100;
  const auto queue = [&](std::vector<std::string> recipients) {
    store::OutboxEntry entry;
    entry.id = new_uuid_v4();
    entry.account_id = id_of(alice_);
    entry.message_id = new_uuid_v4();
    for (auto& address : recipients) {
      entry.recipients.push_back(store::RecipientOutcome{std::move(address), store::RecipientState::Pending, {}, {}});
    }
    entry.created_at = entry.updated_at = created++;
    const std::string raw = "From: alice@example.org\r\nTo: x@example.org\r\nSubject: secret plans\r\nMessage-ID: <" +
                            entry.id.to_string() + "@example.org>\r\n\r\nhello\r\n";
    EXPECT_TRUE(store::enqueue_outbox_message(state_->outbox, entry, raw));
    return entry.id;
  };
  // A send that hung in Sending since long ago after the end of its data was
  // written (the app was killed then), and one killed before its end, which
  // the server discarded: sent again, and told nothing.
  const Uuid hung = queue({"bob@example.org"});
  ASSERT_TRUE(store::claim_next_outbox_entry(state_->outbox, id_of(alice_), 1000)->has_value());
  ASSERT_EQ(store::record_outbox_submission_step(state_->outbox, hung, 1, store::SubmissionStep::DataEnded, {}, 1000),
            true);
  const Uuid unended = queue({"bob@example.org"});
  ASSERT_TRUE(store::claim_next_outbox_entry(state_->outbox, id_of(alice_), 1000)->has_value());
  ASSERT_EQ(store::record_outbox_submission_step(state_->outbox, unended, 1, store::SubmissionStep::DataOpen, {}, 1000),
            true);
  const Uuid partly = queue({"bob@example.org", "p550-zed@example.org"});
  const Uuid refused = queue({"d554-zed@example.org"});
  const Uuid dropped = queue({"drop-zed@example.org"});

  pass(PassKind::Maintenance);
  const std::string from = "A queued message from alice@example.org";
  EXPECT_EQ(
      notifications_.wait_for(4),
      (std::vector<std::string>{
          "Message not sent|" + from + " may or may not have been delivered. Ask a recipient before sending it again.",
          "Message not sent|" + from +
              " could not be delivered to some recipients and will not be tried again for them.",
          "Message not sent|" + from + " could not be sent and will not be tried again.",
          "Message not sent|" + from + " may or may not have been delivered. Ask a recipient before sending it again.",
      }));
  const auto status = [&](const Uuid& id) { return store::get_outbox_entry(state_->outbox, id)->status; };
  EXPECT_EQ(status(hung), store::OutboxStatus::Failed);
  EXPECT_EQ(status(unended), store::OutboxStatus::Accepted);
  EXPECT_EQ(status(partly), store::OutboxStatus::PartiallyAccepted);
  EXPECT_EQ(status(refused), store::OutboxStatus::Failed);
  EXPECT_EQ(status(dropped), store::OutboxStatus::Failed);

  // Without the account in notifications (and without new-mail
  // notifications) the failure is still told, naming nothing.
  settings({.new_mail_notifications = false, .show_account_in_notifications = false});
  (void)queue({"d554-zed@example.org"});
  pass(PassKind::Maintenance);
  const auto posted = notifications_.wait_for(5);
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(posted.back(), "Message not sent|A queued message could not be sent and will not be tried again.");

  // The listing keeps its form.
  const auto listed = call("outbox_list", {{"accountId", alice_}});
  ASSERT_EQ(listed.kind, testing::Answer::Ok) << listed.text;
  const json::Json rows = listed.value();
  ASSERT_FALSE(rows.empty());
  const json::Json first = rows[0];
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "recipients", "attempts", "nextAttemptAt", "lastError",
                                            "createdAt"}));
  EXPECT_EQ(rows.size(), 6u);
  // The send given up after hanging says why, as its notice did.
  EXPECT_EQ(first["id"], hung.to_string());
  EXPECT_EQ(first["lastError"],
            "The send was cut off while the message was being handed to the server, so it may or may not have been "
            "delivered.");
}

}  // namespace
}  // namespace larkspine::mail::desktop
