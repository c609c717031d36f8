// Bulk changes against a scripted peer, for the cases a real server does not
// produce on demand: a single message of a selection refused (NO) while the
// others succeed, flag changes answered OK but not applied, as a Courier
// IMAP server answers them, and a SELECT refused with NONEXISTENT or for a
// folder the listing still holds.
// The tests compare what the client wrote.

#include "model/failure.hpp"
#include "wire/changes.hpp"
#include <larkspine/mail/policy/scripted_peer.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dialogue_support.hpp"
#include "imap_ops/bulk_changes.hpp"
#include "imap_ops/server_changes.hpp"

namespace larkspine::mail::desktop {
namespace {

using policy::testing::PeerStep;
using policy::testing::ScriptedPeer;
using testing::login_to;
using testing::run;

constexpr std::string_view kLogin = "A0001 LOGIN \"user\" \"secret\"\r\n";

std::string tag_of(int n) { return "A" + std::to_string(10000 + n).substr(1); }

// The login with `capabilities`, a SELECT of INBOX (UIDVALIDITY 77), then
// one answer per command the client sends, then LOGOUT.
std::vector<PeerStep> script(const std::string& capabilities, const std::vector<std::string>& answers) {
  std::vector<PeerStep> steps = {
      PeerStep::send("* OK ready\r\n"), PeerStep::read_line(),
      PeerStep::send("A0001 OK [CAPABILITY " + capabilities + "] Logged in\r\n"), PeerStep::read_line(),
      PeerStep::send("* 3 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n* OK [UIDNEXT 10] ok\r\nA0002 OK [READ-WRITE] x\r\n")};
  int tag = 3;
  for (const std::string& answer : answers) {
    steps.push_back(PeerStep::read_line());
    const std::string prefix = tag_of(tag++);
    steps.push_back(
        PeerStep::send(answer.starts_with("*") ? answer + prefix + " OK done\r\n" : prefix + " " + answer + "\r\n"));
  }
  steps.push_back(PeerStep::read_line());
  steps.push_back(PeerStep::send("* BYE\r\n" + tag_of(tag) + " OK bye\r\n"));
  return steps;
}

std::string after_login(ScriptedPeer& peer) {
  std::string wrote = peer.received();
  EXPECT_TRUE(wrote.starts_with(kLogin)) << wrote;
  return wrote.substr(std::min(wrote.size(), kLogin.size()));
}

// A move counts when the server names the new UID (COPYUID) or reports
// that UID removed (VANISHED). The store knows the messages' Message-IDs:
// nothing is sent but the moves.
TEST(BulkChangeDialogue, ADeleteSkipsAndNamesTheMessagesThatFailed) {
  ScriptedPeer peer(script("IMAP4rev1 UIDPLUS MOVE",
                           {"* LIST (\\HasNoChildren \\Trash) \"/\" \"Bin\"\r\n", "* OK [COPYUID 77 3 20] moved\r\n",
                            "NO [OVERQUOTA] too big", "* VANISHED 9\r\n"}));
  const imap_ops::KnownMessageIds known = {{3, "<m3@example.org>"}, {5, "<m5@example.org>"}, {9, "<m9@example.org>"}};
  auto deleted =
      run(imap_ops::delete_bulk(login_to(peer), policy::TlsTrust::compiled_roots(), 77, "INBOX", {3, 5, 9}, known));
  ASSERT_TRUE(deleted.has_value()) << format_mail_error(deleted.error());
  EXPECT_EQ(*deleted, (BulkDeleteResult{2, true, {5}}));
  EXPECT_EQ(bulk_delete_result_to_json(*deleted), R"({"changed":2,"recoverable":true,"failed":[5]})");
  const std::string wrote = after_login(peer);
  EXPECT_NE(
      wrote.find("A0004 UID MOVE 3 \"Bin\"\r\nA0005 UID MOVE 5 \"Bin\"\r\nA0006 UID MOVE 9 \"Bin\"\r\nA0007 LOGOUT"),
      std::string::npos)
      << wrote;
}

TEST(BulkChangeDialogue, AMoveWithoutMoveStopsAtTheFirstFailureAndExpungesWhatItCopied) {
  ScriptedPeer peer(
      script("IMAP4rev1 UIDPLUS", {"OK [COPYUID 77 1 20] copied", "OK stored", "OK [COPYUID 77 2 21] copied",
                                   "OK stored", "NO [TRYCREATE] no such mailbox", "OK expunged"}));
  auto moved = run(
      imap_ops::move_bulk(login_to(peer), policy::TlsTrust::compiled_roots(), 77, "INBOX", {1, 2, 3, 4}, "Archive"));
  // The two copied before the failure come with it.
  ASSERT_TRUE(moved.has_value()) << format_mail_error(moved.error());
  EXPECT_EQ(moved->done, (std::vector<std::uint32_t>{1, 2}));
  ASSERT_TRUE(moved->stopped);
  EXPECT_EQ(moved->stopped->code, MailErrorKind::MailboxStateInvalid);
  EXPECT_EQ(after_login(peer),
            "A0002 SELECT \"INBOX\"\r\n"
            "A0003 UID COPY 1 \"Archive\"\r\nA0004 UID STORE 1 +FLAGS (\\Deleted)\r\n"
            "A0005 UID COPY 2 \"Archive\"\r\nA0006 UID STORE 2 +FLAGS (\\Deleted)\r\n"
            "A0007 UID COPY 3 \"Archive\"\r\n"
            "A0008 UID EXPUNGE 1,2\r\nA0009 LOGOUT\r\n");
}

// A server may refuse the COPY of a message of the selection (GNU Mailutils
// imap4d refuses a whole set when one message of it is gone): each message
// is tried once and the move answers those moved; refused for every one,
// the refusal is the answer. A refusal without a code is checked against
// the listing: a folder no longer listed (another client renamed or deleted
// it) ends the move, and the answer holds what was moved before.
TEST(BulkChangeDialogue, AMoveRefusedForOneMessageMovesTheOthers) {
  const std::string both = "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n* LIST (\\HasNoChildren) \"/\" \"Archive\"\r\n";
  const std::string inbox_only = "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::string wrote;
    std::optional<std::vector<std::uint32_t>> moved;  // none: the refusal is answered
    bool stopped = false;
  };
  const Case cases[] = {
      {"one refused between two moved",
       {"OK [COPYUID 77 1 20] copied", "OK stored", "NO Copy failed", both, "OK [COPYUID 77 3 21] copied", "OK stored",
        "OK expunged"},
       "A0003 UID COPY 1 \"Archive\"\r\nA0004 UID STORE 1 +FLAGS (\\Deleted)\r\n"
       "A0005 UID COPY 2 \"Archive\"\r\nA0006 LIST \"\" \"*\"\r\n"
       "A0007 UID COPY 3 \"Archive\"\r\nA0008 UID STORE 3 +FLAGS (\\Deleted)\r\n"
       "A0009 UID EXPUNGE 1,3\r\nA0010 LOGOUT\r\n",
       std::vector<std::uint32_t>{1, 3}},
      {"every one refused",
       {"NO Copy failed", both, "NO Copy failed", both, "NO Copy failed", both},
       "A0003 UID COPY 1 \"Archive\"\r\nA0004 LIST \"\" \"*\"\r\nA0005 UID COPY 2 \"Archive\"\r\n"
       "A0006 LIST \"\" \"*\"\r\nA0007 UID COPY 3 \"Archive\"\r\nA0008 LIST \"\" \"*\"\r\nA0009 LOGOUT\r\n",
       std::nullopt},
      {"the destination gone after the first",
       {"OK [COPYUID 77 1 20] copied", "OK stored", "NO Mailbox doesn't exist: Archive", inbox_only, "OK expunged"},
       "A0003 UID COPY 1 \"Archive\"\r\nA0004 UID STORE 1 +FLAGS (\\Deleted)\r\n"
       "A0005 UID COPY 2 \"Archive\"\r\nA0006 LIST \"\" \"*\"\r\n"
       "A0007 UID EXPUNGE 1\r\nA0008 LOGOUT\r\n",
       std::vector<std::uint32_t>{1},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(script("IMAP4rev1 UIDPLUS", c.answers));
    auto moved =
        run(imap_ops::move_bulk(login_to(peer), policy::TlsTrust::compiled_roots(), 77, "INBOX", {1, 2, 3}, "Archive"));
    if (c.moved) {
      ASSERT_TRUE(moved.has_value()) << format_mail_error(moved.error());
      EXPECT_EQ(moved->done, *c.moved);
      EXPECT_EQ(moved->stopped.has_value(), c.stopped);
      if (moved->stopped) {
        EXPECT_EQ(moved->stopped->message, "This folder no longer exists on the server.");
      }
    } else {
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(moved.error().diagnostic, "imap.copy.refused");
    }
    EXPECT_EQ(after_login(peer), "A0002 SELECT \"INBOX\"\r\n" + c.wrote);
  }
}

// GNU Mailutils imap4d (3.x, without MOVE and UIDPLUS) answers the look-up
// of a UID another client expunged with BAD: that message is passed over
// as a refused COPY is (a move first sees both folders still listed), the
// others are changed and counted; refused for every one, the refusal is the
// answer.
TEST(BulkChangeDialogue, AMessageTheServerRefusesToLookUpIsPassedOver) {
  const std::string refused = "BAD UID FETCH Failed to parse message set";
  const std::string listed =
      "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n* LIST (\\HasNoChildren) \"/\" \"Archive\"\r\n";
  struct Case {
    const char* name;
    bool move;
    std::vector<std::string> answers;
    std::string wrote;
    std::optional<std::vector<std::uint32_t>> changed;  // none: the refusal is answered
    const char* refusal = "";
  };
  const Case cases[] = {
      {"a move",
       true,
       {"* 1 FETCH (UID 1)\r\n", "OK COPY Completed", "* 1 FETCH (UID 1 FLAGS (\\Deleted))\r\n", refused, listed,
        "* 2 FETCH (UID 3)\r\n", "OK COPY Completed", "* 2 FETCH (UID 3 FLAGS (\\Deleted))\r\n"},
       "A0003 UID FETCH 1 (UID)\r\nA0004 UID COPY 1 \"Archive\"\r\nA0005 UID STORE 1 +FLAGS (\\Deleted)\r\n"
       "A0006 UID FETCH 2 (UID)\r\nA0007 LIST \"\" \"*\"\r\n"
       "A0008 UID FETCH 3 (UID)\r\nA0009 UID COPY 3 \"Archive\"\r\nA0010 UID STORE 3 +FLAGS (\\Deleted)\r\n"
       "A0011 LOGOUT\r\n",
       std::vector<std::uint32_t>{1, 3}},
      {"a move of messages all gone",
       true,
       {refused, listed, refused, listed, refused, listed},
       "A0003 UID FETCH 1 (UID)\r\nA0004 LIST \"\" \"*\"\r\nA0005 UID FETCH 2 (UID)\r\nA0006 LIST \"\" \"*\"\r\n"
       "A0007 UID FETCH 3 (UID)\r\nA0008 LIST \"\" \"*\"\r\nA0009 LOGOUT\r\n",
       std::nullopt,
       "imap.move_check.refused"},
      {"a flag change",
       false,
       {"* 1 FETCH (UID 1)\r\n", "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n", refused, "* 2 FETCH (UID 3)\r\n",
        "* 2 FETCH (UID 3 FLAGS (\\Seen))\r\n"},
       "A0003 UID FETCH 1 (UID)\r\nA0004 UID STORE 1 +FLAGS (\\Seen)\r\n"
       "A0005 UID FETCH 2 (UID)\r\n"
       "A0006 UID FETCH 3 (UID)\r\nA0007 UID STORE 3 +FLAGS (\\Seen)\r\nA0008 LOGOUT\r\n",
       std::vector<std::uint32_t>{1, 3}},
      {"a flag change of messages all gone",
       false,
       {refused, refused, refused},
       "A0003 UID FETCH 1 (UID)\r\nA0004 UID FETCH 2 (UID)\r\nA0005 UID FETCH 3 (UID)\r\nA0006 LOGOUT\r\n",
       std::nullopt,
       "imap.store_flags_check.refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(script("IMAP4rev1", c.answers));
    Result<imap_ops::BulkOutcome> changed =
        c.move ? run(imap_ops::move_bulk(login_to(peer), policy::TlsTrust::compiled_roots(), 77, "INBOX", {1, 2, 3},
                                         "Archive"))
               : run(imap_ops::set_flags_bulk(
                     login_to(peer), policy::TlsTrust::compiled_roots(), 77, "INBOX",
                     {{1, true, false, false}, {2, true, false, false}, {3, true, false, false}}));
    if (c.changed) {
      ASSERT_TRUE(changed.has_value()) << format_mail_error(changed.error());
      EXPECT_EQ(changed->done, *c.changed);
      EXPECT_FALSE(changed->stopped);
    } else {
      ASSERT_FALSE(changed.has_value());
      EXPECT_EQ(changed.error().diagnostic, c.refusal);
    }
    EXPECT_EQ(after_login(peer), "A0002 SELECT \"INBOX\"\r\n" + c.wrote);
  }
}

// A server without UIDPLUS that answers a MOVE before it reports the
// message expunged: each message is looked for in the destination by its
// Message-ID (and no longer in the source), and the next move runs on the
// source selected again.
TEST(BulkChangeDialogue, MovesAnsweredBeforeTheirExpungeAreFoundInTheDestination) {
  const auto located = [](std::uint32_t uid) {
    const std::string field = "Message-ID: <m" + std::to_string(uid) + "@example.org>\r\n\r\n";
    return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[HEADER.FIELDS (MESSAGE-ID)] {" +
           std::to_string(field.size()) + "}\r\n" + field + ")\r\n";
  };
  const std::string archive = "* 1 EXPUNGE\r\n* 4 EXISTS\r\n* OK [UIDVALIDITY 90] ok\r\n";
  const std::string inbox = "* 2 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n";
  ScriptedPeer peer(script("IMAP4rev1 MOVE", {located(1), "OK moved", archive, "* SEARCH 7\r\n", inbox, "OK gone",
                                              located(2), "OK moved", archive, "* SEARCH 8\r\n", inbox, "OK gone"}));
  auto moved =
      run(imap_ops::move_bulk(login_to(peer), policy::TlsTrust::compiled_roots(), 77, "INBOX", {1, 2}, "Archive"));
  ASSERT_TRUE(moved.has_value()) << format_mail_error(moved.error());
  EXPECT_EQ(moved->done, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(after_login(peer),
            "A0002 SELECT \"INBOX\"\r\n"
            "A0003 UID FETCH 1 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\r\nA0004 UID MOVE 1 \"Archive\"\r\n"
            "A0005 SELECT \"Archive\"\r\nA0006 UID SEARCH HEADER Message-ID \"<m1@example.org>\"\r\n"
            "A0007 SELECT \"INBOX\"\r\nA0008 UID FETCH 1 (UID)\r\n"
            "A0009 UID FETCH 2 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\r\nA0010 UID MOVE 2 \"Archive\"\r\n"
            "A0011 SELECT \"Archive\"\r\nA0012 UID SEARCH HEADER Message-ID \"<m2@example.org>\"\r\n"
            "A0013 SELECT \"INBOX\"\r\nA0014 UID FETCH 2 (UID)\r\nA0015 LOGOUT\r\n");
}

// Courier IMAP (5.0.13) answers OK to a STORE it did not apply: without the
// right to change flags it answers with the flags as they were, for a UID
// that is gone with nothing. Only the changes its answers show count.
TEST(BulkChangeDialogue, ASetFlagsCountsOnlyTheChangesTheServerShows) {
  ScriptedPeer peer(
      script("IMAP4rev1 UIDPLUS",
             {"* 1 FETCH (UID 1 FLAGS (\\Seen \\Recent $Work))\r\n", "* 2 FETCH (UID 2 FLAGS ())\r\n",
              "OK STORE completed.", "OK FETCH completed.", "* 4 FETCH (UID 4 FLAGS (\\Flagged \\Seen))\r\n",
              "* 4 FETCH (UID 4 FLAGS (\\Flagged))\r\n"}));
  auto changed = run(imap_ops::set_flags_bulk(
      login_to(peer), policy::TlsTrust::compiled_roots(), 77, "INBOX",
      {{1, true, false, false}, {2, false, true, false}, {3, true, false, false}, {4, false, true, false}}));
  ASSERT_TRUE(changed.has_value()) << format_mail_error(changed.error());
  EXPECT_EQ(changed->done, (std::vector<std::uint32_t>{1, 4}));
  // A -FLAGS goes out only for flags the answer to the +FLAGS still shows.
  EXPECT_EQ(after_login(peer),
            "A0002 SELECT \"INBOX\"\r\n"
            "A0003 UID STORE 1 +FLAGS (\\Seen)\r\n"
            "A0004 UID STORE 2 +FLAGS (\\Flagged)\r\n"
            "A0005 UID STORE 3 +FLAGS (\\Seen)\r\nA0006 UID FETCH 3 (UID FLAGS)\r\n"
            "A0007 UID STORE 4 +FLAGS (\\Flagged)\r\nA0008 UID STORE 4 -FLAGS (\\Seen)\r\n"
            "A0009 LOGOUT\r\n");
}

TEST(ChangeDialogue, ASingleFlagChangeTheServerDidNotApplyFails) {
  ScriptedPeer peer(script("IMAP4rev1 UIDPLUS", {"* 2 FETCH (UID 2 FLAGS ())\r\n"}));
  auto set = run(imap_ops::set_message_flags(login_to(peer), policy::TlsTrust::compiled_roots(), 77, "INBOX", 2, false,
                                             true, false));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().code, MailErrorKind::MailboxStateInvalid);
  EXPECT_EQ(set.error().diagnostic, "imap.store_flags.not_confirmed");
  EXPECT_FALSE(fails_only_for_now(set.error())) << "not queued for a replay as if it would pass later";
  EXPECT_EQ(after_login(peer), "A0002 SELECT \"INBOX\"\r\nA0003 UID STORE 2 +FLAGS (\\Flagged)\r\nA0004 LOGOUT\r\n");
}

// A SELECT of a deleted folder: refused with NONEXISTENT, the folder is said
// to be gone at once; refused without a code (as Dovecot 2.3 refuses it), the
// listing tells. A folder still listed keeps the refusal as it was.
TEST(ChangeDialogue, ARefusedSelectOfAFolderThatIsGoneSaysSo) {
  struct Case {
    const char* refusal;
    const char* listed;  // none: no LIST is sent
    const char* message;
  };
  const Case cases[] = {
      {"A0002 NO [NONEXISTENT] Unknown mailbox\r\n", nullptr, "This folder no longer exists on the server."},
      {"A0002 NO Mailbox doesn't exist: Old\r\n", "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n",
       "This folder no longer exists on the server."},
      {"A0002 NO [CANNOT] Not selectable\r\n",
       "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n* LIST (\\Noselect) \"/\" \"Old\"\r\n",
       "This mailbox is in an unexpected state on the server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    std::vector<PeerStep> steps = {PeerStep::send("* OK ready\r\n"), PeerStep::read_line(),
                                   PeerStep::send("A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] Logged in\r\n"),
                                   PeerStep::read_line(), PeerStep::send(c.refusal)};
    std::string expected = "A0002 SELECT \"Old\"\r\n";
    int tag = 3;
    if (c.listed != nullptr) {
      steps.push_back(PeerStep::read_line());
      steps.push_back(PeerStep::send(std::string(c.listed) + tag_of(tag) + " OK done\r\n"));
      expected += tag_of(tag++) + " LIST \"\" \"*\"\r\n";
    }
    steps.push_back(PeerStep::read_line());
    steps.push_back(PeerStep::send("* BYE\r\n" + tag_of(tag) + " OK bye\r\n"));
    expected += tag_of(tag) + " LOGOUT\r\n";
    ScriptedPeer peer(std::move(steps));
    auto moved =
        run(imap_ops::move_message(login_to(peer), policy::TlsTrust::compiled_roots(), 77, "Old", 2, "Archive"));
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().code, MailErrorKind::MailboxStateInvalid);
    EXPECT_EQ(moved.error().diagnostic, "imap.select.refused");
    EXPECT_EQ(moved.error().message, c.message);
    EXPECT_EQ(after_login(peer), expected);
  }
}

}  // namespace
}  // namespace larkspine::mail::desktop
