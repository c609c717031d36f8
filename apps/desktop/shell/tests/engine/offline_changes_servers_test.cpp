// Changes made while the server cannot be reached, as a new user makes them:
// folders listed, messages listed and opened, then the server stopped. The
// queue and the message cache are read from the SQLCipher file, the server's
// state with doveadm.

#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/store/change_queue.hpp>
#include <larkspine/mail/store/mailboxes.hpp>
#include <larkspine/mail/store/messages.hpp>

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "engine_support.hpp"
#include "servers_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using testing::Answer;

// Each test starts with running servers and one account, added through the same command a user's
// form would reach.
class OfflineChangesTest : public testing::ServersTest {
 protected:
  void SetUp() override {
    start_servers({{"alice", "correct horse"}});
    // A skip or fatal failure inside start_servers returns only from that function, so SetUp has
    // to stop here itself before it uses the server objects.
    if (IsSkipped() || HasFatalFailure()) return;
    const Answer added = call("account_add", {{"input",
                                               {{"display_name", "Alice"},
                                                {"email_address", "alice@example.org"},
                                                {"imap_host", "localhost"},
                                                {"imap_port", dovecot_->tls_port()},
                                                {"imap_tls", "implicit"},
                                                {"smtp_host", "localhost"},
                                                {"smtp_port", smtp_->port()},
                                                {"smtp_tls", "implicit"},
                                                {"username", "alice"},
                                                {"password", "correct horse"}}}});
    ASSERT_EQ(added.kind, Answer::Ok) << added.text;
    account_ = added.value()["id"].get<std::string>();
  }

  // Delivers a message and answers its UID.
  std::uint32_t deliver(const std::string& subject, const std::string& flags = "") {
    // The subject is also the local part of the Message-ID and the search key for the UID below,
    // so each message in a test needs its own subject, without spaces.
    const std::string message = "From: ann@example.org\r\nTo: alice@example.org\r\nSubject: " + subject +
                                "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nbody of " + subject + "\r\n";
    EXPECT_TRUE(dovecot_->deliver("alice", "INBOX", message, flags));
    const auto found = dovecot_->doveadm({"fetch", "-u", "alice", "uid", "mailbox", "INBOX", "subject", subject});
    EXPECT_TRUE(found && found->rfind("uid: ", 0) == 0) << found.value_or("doveadm failed");
    // The number starts after the five characters of "uid: ", and stoul stops at the first
    // character that is not a digit, so "uid: 7" followed by a newline gives 7. If doveadm fails
    // the answer is 0, which IMAP never assigns as a UID.
    return found ? static_cast<std::uint32_t>(std::stoul(found->substr(5))) : 0;
  }

  // What the frontend does first: the folders, the message list, one message opened.
  json::Json list_and_open(std::uint32_t uid) {
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. A
    // failed open comes back as a null value, which the test detects with is_object.
    EXPECT_EQ(call("mailboxes_list", {{"accountId", account_}}).kind, Answer::Ok);
    const Answer listed = call("messages_list", {{"accountId", account_}, {"mailbox", "INBOX"}});
    EXPECT_EQ(listed.kind, Answer::Ok) << listed.text;
    const Answer opened = call("message_get", {{"accountId", account_}, {"mailbox", "INBOX"}, {"uid", uid}});
    EXPECT_EQ(opened.kind, Answer::Ok) << opened.text;
    return opened.kind == Answer::Ok ? opened.value() : json::Json();
  }

  std::vector<store::QueuedChange> queued() {
    auto rows = store::pending_changes(state_->change_queue, *parse_account_id(account_), 1000, 1000);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<store::QueuedChange>{});
  }

  // A UID identifies a message only together with the mailbox's UIDVALIDITY, so the value seen
  // when the message was opened goes along with each change.
  json::Json target(std::uint32_t uid, json::Json expected) {
    return {{"accountId", account_}, {"mailbox", "INBOX"}, {"uid", uid}, {"expectedUidValidity", expected}};
  }

  std::string account_;
};

TEST_F(OfflineChangesTest, ChangesOfAnOpenedMessageAreQueuedWhileTheServerIsDown) {
  const std::uint32_t uid = deliver("opened", "F");
  const json::Json opened = list_and_open(uid);
  ASSERT_TRUE(opened.is_object());
  const json::Json uv = opened["uid_validity"];
  // The stop has to come after list_and_open, which expects its three commands to succeed and
  // supplies the uid_validity used below.
  dovecot_->stop_server();

  json::Json unstar = target(uid, uv);
  // update merges the three flags into the object that already addresses the message.
  unstar.update({{"seen", true}, {"flagged", false}, {"answered", false}});
  const Answer flags = call("message_set_flags", unstar);
  EXPECT_EQ(flags.kind, Answer::Ok) << flags.text;
  const Answer deleted = call("message_delete", target(uid, uv));
  EXPECT_EQ(deleted.kind, Answer::Ok) << deleted.text;
  // Both commands answer Ok with the server down, and together they must leave four rows, so the
  // queue does not hold one row per command.
  EXPECT_EQ(queued().size(), 4u);
}

}  // namespace
}  // namespace larkspine::mail::desktop
