// A catch-up against a scripted peer, because a real server cannot lose the connection on demand at pass 3.
//
// Three passes of two messages each in one session (limit 2: UIDs 1-2, 3-4,
// 5-6), the new UIDs listed once at the start. The connection breaks in pass 3, after passes 1 and 2 were fetched;
// the store is a real one, so the test reads what was written, in the order
// it was written, and where the next sync starts.

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/scripted_peer.hpp>
#include <larkspine/mail/store/accounts.hpp>
#include <larkspine/mail/store/mailboxes.hpp>
#include <larkspine/mail/store/messages.hpp>

#include <support/fake_keychain.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account_store.hpp"
#include "catch_up_script.hpp"
#include "dialogue_support.hpp"
#include "imap_ops/listing.hpp"
#include "usecases/sync.hpp"

namespace larkspine::mail::desktop {
namespace {

using policy::testing::PeerStep;
using policy::testing::ScriptedPeer;
using testing::metadata_command;
using testing::metadata_of;
using testing::piece_commands;
using testing::search_command;
using testing::Script;

constexpr std::int64_t kNow = 1000;
constexpr std::uint32_t kLimit = 2;
constexpr std::chrono::milliseconds kPassTwoPause{300};

// The store of the catch-up, and the catch-up itself.
struct Fixture : testing::AccountStore {
  // A coroutine, so that the account it passes by reference lives as long
  // as the sync; the arguments are locals, not temporaries of the co_await.
  [[nodiscard]] asio::awaitable<Result<MailboxSyncResult>> catch_up(const ScriptedPeer& peer) const {
    Account at_peer = account;
    at_peer.imap.port = peer.port();
    ServerTrust trust;
    SecretText secret("secret");
    auto synced = co_await sync_mailbox(*state, std::move(trust), at_peer, std::move(secret), "INBOX", kLimit, kNow,
                                        SyncReach::Newest);
    co_return synced;
  }

  // The catch-up on a pool of one thread (this one) that runs nothing more
  // once pass 1 is stored until the peer's script has ended and the session
  // had time to report: pass 2's store is still pending when pass 3 breaks,
  // as with a store slower than the network. The peer holds pass 2's bodies
  // back for a while (kPassTwoPause), so pass 1's store and its answer are
  // done before pass 2's store is queued. The outcome must not depend on the
  // waits; without the hold pass 2 would be stored long before pass 3 broke,
  // and a sync that did not wait for it would pass unnoticed.
  Result<MailboxSyncResult> catch_up_with_store_held(ScriptedPeer& peer) {
    asio::io_context pool;
    auto done = asio::co_spawn(pool, catch_up(peer), asio::use_future);
    while (row().last_uid != 2u && pool.run_one() != 0) {
    }
    // What pass 1's store left ready: its answer to the session.
    pool.poll();
    (void)peer.received();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pool.run();
    return done.get();
  }

  // "<uid> <subject>" of every stored message, in the order they were written.
  [[nodiscard]] std::vector<std::string> stored() const {
    std::vector<std::uint32_t> uids;
    {
      store::LockedConnection conn = state->messages.db->lock();
      sqlite3_stmt* statement = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(conn.get(), "SELECT remote_uid FROM messages WHERE mailbox_id = ?1 ORDER BY rowid",
                                   -1, &statement, nullptr),
                SQLITE_OK);
      const std::string id = mailbox_id.to_string();
      sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        uids.push_back(static_cast<std::uint32_t>(sqlite3_column_int64(statement, 0)));
      }
      sqlite3_finalize(statement);
    }
    std::vector<std::string> out;
    for (const std::uint32_t uid : uids) {
      auto message = store::find_by_remote_uid(state->messages, mailbox_id, uid);
      out.push_back(std::to_string(uid) + " " +
                    (message && *message ? (*message)->subject.value_or("-") : std::string("missing")));
    }
    return out;
  }
};

TEST(CatchUpDialogue, AConnectionLostInPassThreeKeepsPassesOneAndTwo) {
  struct Case {
    const char* name;
    // Pass 3 as the peer plays it, up to the break.
    void (*pass_three)(Script&);
    // What the client wrote in pass 3 after its metadata command, as far as the peer read.
    std::string pass_three_wrote;
    // Whether the sync answers the failure (else it ends as an interrupted catch-up).
    bool fails;
    std::vector<std::string> stored;
    std::uint32_t last_uid;
  };
  const std::vector<std::string> two_passes = {"1 m1", "2 m2", "3 m3", "4 m4"};
  const Case cases[] = {
      {"closed when pass 3 asks for its metadata", [](Script& s) { s.steps.push_back(PeerStep::read_line()); }, "",
       true, two_passes, 4},
      {"closed in the middle of pass 3's metadata",
       [](Script& s) {
         s.steps.push_back(PeerStep::read_line());
         s.steps.push_back(PeerStep::send(metadata_of(5) + "* 6 FETCH (UID 6 FL"));
       },
       "", true, two_passes, 4},
      {"closed after pass 3's piece requests were sent",
       [](Script& s) {
         s.metadata({5, 6});
         s.steps.push_back(PeerStep::read_line());
         s.steps.push_back(PeerStep::read_line());
       },
       piece_commands(11, 5), false, two_passes, 4},
      {"closed after pass 3's first body came in",
       [](Script& s) {
         s.metadata({5, 6});
         s.bodies(5, 1);
       },
       piece_commands(11, 5),
       false,
       {"1 m1", "2 m2", "3 m3", "4 m4", "5 m5"},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script(7);
    script.search({1, 2, 3, 4, 5, 6});
    script.pass(1, {1, 2});
    script.pass(3, {3, 4}, kPassTwoPause);
    c.pass_three(script);
    script.steps.push_back(PeerStep::close());
    ScriptedPeer peer(std::move(script.steps));
    Fixture fixture;
    fixture.open(peer.port());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    const auto synced = fixture.catch_up_with_store_held(peer);
    const std::string wrote = peer.received();
    EXPECT_TRUE(peer.completed());
    // One session: one listing of the new UIDs, then each pass asks for the
    // metadata of its own UIDs only.
    EXPECT_EQ(wrote, "A0001 LOGIN \"user\" \"secret\"\r\nA0002 SELECT \"INBOX\"\r\n" + search_command(3, 1) +
                         metadata_command(4, "1:2") + piece_commands(5, 1) + metadata_command(7, "3:4") +
                         piece_commands(8, 3) + metadata_command(10, "5:6") + c.pass_three_wrote);
    if (c.fails) {
      ASSERT_FALSE(synced.has_value());
      EXPECT_EQ(synced.error().code, MailErrorKind::ImapUnavailable) << format_mail_error(synced.error());
      EXPECT_EQ(synced.error().diagnostic, "imap.fetch_metadata.connection_lost");
      EXPECT_EQ(fixture.row().sync_state, store::MailboxSyncState::Error);
      EXPECT_EQ(store::mailbox_sync_state_name(fixture.row().sync_state), "Error");
    } else {
      ASSERT_TRUE(synced.has_value()) << format_mail_error(synced.error());
      EXPECT_EQ(synced->stored, c.stored.size());
      EXPECT_EQ(synced->passes, 3u);
      EXPECT_EQ(synced->last_uid, c.last_uid);
      EXPECT_EQ(fixture.row().sync_state, store::MailboxSyncState::Synced);
    }
    EXPECT_EQ(fixture.stored(), c.stored) << "the fetched passes are stored, written in UID order";
    EXPECT_EQ(fixture.row().last_uid, c.last_uid);
    EXPECT_EQ(fixture.row().uid_validity, 77u);

    // The next sync starts from the UID after the last one stored and loses
    // nothing; the mailbox has no UID above that one by now.
    Script next(c.last_uid + 1);
    next.search({});
    next.logout();
    ScriptedPeer again(std::move(next.steps));
    const auto resumed = testing::run(fixture.catch_up(again));
    ASSERT_TRUE(resumed.has_value()) << format_mail_error(resumed.error());
    EXPECT_EQ(resumed->stored, 0u);
    EXPECT_EQ(resumed->last_uid, c.last_uid);
    EXPECT_EQ(again.received(), "A0001 LOGIN \"user\" \"secret\"\r\nA0002 SELECT \"INBOX\"\r\n" +
                                    search_command(3, c.last_uid + 1) + "A0004 LOGOUT\r\n");
    EXPECT_EQ(fixture.stored(), c.stored);
    EXPECT_EQ(fixture.row().last_uid, c.last_uid);
    EXPECT_EQ(fixture.row().sync_state, store::MailboxSyncState::Synced);
  }
}

// A server that sends no UIDNEXT (Courier IMAP): the window of the first
// pass and of the listing ends at the highest UID, as it would end at UIDNEXT,
// instead of the whole mailbox being read from UID 1. A mailbox of 300
// messages, UIDs 1 to 300; limit 2 gives windows of 50.
TEST(WithoutUidnextDialogue, TheFirstSyncPassStartsOneWindowBelowTheHighestUid) {
  Script script = Script::without_uid_next(300, 300);
  script.search({299, 300});
  script.pass(299, {299, 300});
  script.logout();
  ScriptedPeer peer(std::move(script.steps));
  Fixture fixture;
  fixture.open(peer.port());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto synced = testing::run(fixture.catch_up(peer));
  ASSERT_TRUE(synced.has_value()) << format_mail_error(synced.error());
  EXPECT_EQ(peer.received(),
            "A0001 LOGIN \"user\" \"secret\"\r\nA0002 SELECT \"INBOX\"\r\nA0003 UID FETCH * (UID)\r\n" +
                search_command(4, 251) + metadata_command(5, "299:300") + piece_commands(6, 299) +
                "A0008 LOGOUT\r\n");
  EXPECT_EQ(fixture.stored(), (std::vector<std::string>{"299 m299", "300 m300"}));
  EXPECT_EQ(fixture.row().last_uid, 300u);
}

// A server whose UID SEARCH answers nothing for a populated mailbox (GNU
// Mailutils imap4d does so for INBOX): the SELECT counted messages from the
// pass's first UID up, so the UIDs come from a UID FETCH instead, and the
// messages are stored. A search that answers nothing where no UID was
// assigned above the stored ones is believed: nothing is fetched.
TEST(EmptySearchDialogue, AnEmptySearchOfAMailboxWithNewMessagesFallsBackToTheFetch) {
  Script script(3);
  script.search({});
  script.steps.push_back(PeerStep::read_line());
  script.steps.push_back(
      PeerStep::send("* 1 FETCH (UID 1)\r\n* 2 FETCH (UID 2)\r\n" + testing::tag_of(script.tag++) + " OK done\r\n"));
  script.pass(1, {1, 2});
  script.logout();
  ScriptedPeer peer(std::move(script.steps));
  Fixture fixture;
  fixture.open(peer.port());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto synced = testing::run(fixture.catch_up(peer));
  ASSERT_TRUE(synced.has_value()) << format_mail_error(synced.error());
  EXPECT_EQ(peer.received(), "A0001 LOGIN \"user\" \"secret\"\r\nA0002 SELECT \"INBOX\"\r\n" + search_command(3, 1) +
                                 "A0004 UID FETCH 1:* (UID)\r\n" + metadata_command(5, "1:2") + piece_commands(6, 1) +
                                 "A0008 LOGOUT\r\n");
  EXPECT_EQ(fixture.stored(), (std::vector<std::string>{"1 m1", "2 m2"}));
  EXPECT_EQ(fixture.row().last_uid, 2u);

  // Nothing new since: UIDNEXT is just past the stored top.
  Script next(3);
  next.search({});
  next.logout();
  ScriptedPeer again(std::move(next.steps));
  const auto resumed = testing::run(fixture.catch_up(again));
  ASSERT_TRUE(resumed.has_value()) << format_mail_error(resumed.error());
  EXPECT_EQ(resumed->stored, 0u);
  EXPECT_EQ(again.received(), "A0001 LOGIN \"user\" \"secret\"\r\nA0002 SELECT \"INBOX\"\r\n" + search_command(3, 3) +
                                  "A0004 LOGOUT\r\n");
}

TEST(WithoutUidnextDialogue, TheListingWindowEndsAtTheHighestUid) {
  std::string headers;
  for (const std::uint32_t uid : {299u, 300u}) {
    const std::string header = "Subject: m" + std::to_string(uid) + "\r\n\r\n";
    headers += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
               " FLAGS () RFC822.SIZE 40 BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
  }
  Script script = Script::without_uid_next(300, 300);
  script.steps.push_back(PeerStep::read_line());
  script.steps.push_back(PeerStep::send(headers + "A0004 OK FETCH completed.\r\n"));
  script.tag = 5;
  script.logout();
  ScriptedPeer peer(std::move(script.steps));
  const auto listed = testing::run(
      imap_ops::list_server_messages(testing::login_to(peer), policy::TlsTrust::compiled_roots(), "INBOX", kLimit));
  ASSERT_TRUE(listed.has_value()) << format_mail_error(listed.error());
  EXPECT_EQ(peer.received(),
            "A0001 LOGIN \"user\" \"secret\"\r\nA0002 SELECT \"INBOX\"\r\nA0003 UID FETCH * (UID)\r\n"
            "A0004 UID FETCH 251:* (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])\r\nA0005 LOGOUT\r\n");
  ASSERT_EQ(listed->summaries.size(), 2u);
  EXPECT_EQ(listed->summaries[0].uid, 300u);
  EXPECT_EQ(listed->summaries[1].subject.value_or(""), "m299");
}

}  // namespace
}  // namespace larkspine::mail::desktop
