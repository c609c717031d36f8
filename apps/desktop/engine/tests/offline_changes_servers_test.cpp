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

#include <map>
#include <set>
#include <sstream>

#include "engine_support.hpp"
#include "servers_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using testing::Answer;

class OfflineChangesTest : public testing::ServersTest {
 protected:
  void SetUp() override {
    start_servers({{"alice", "correct horse"}});
    if (IsSkipped() || HasFatalFailure()) return;
    const Answer added = call("account_add", testing::local_account_args("alice", dovecot_->tls_port(), smtp_->port(),
                                                                         "correct horse", "Alice"));
    ASSERT_EQ(added.kind, Answer::Ok) << added.text;
    account_ = added.value()["id"].get<std::string>();
  }

  // Delivers a message and answers its UID.
  std::uint32_t deliver(const std::string& subject, const std::string& flags = "") {
    const std::string message = "From: ann@example.org\r\nTo: alice@example.org\r\nSubject: " + subject +
                                "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nbody of " + subject + "\r\n";
    EXPECT_TRUE(dovecot_->deliver("alice", "INBOX", message, flags));
    const auto found = dovecot_->doveadm({"fetch", "-u", "alice", "uid", "mailbox", "INBOX", "subject", subject});
    EXPECT_TRUE(found && found->rfind("uid: ", 0) == 0) << found.value_or("doveadm failed");
    return found ? static_cast<std::uint32_t>(std::stoul(found->substr(5))) : 0;
  }

  // What the frontend does first: the folders, the message list, one message opened.
  json::Json list_and_open(std::uint32_t uid) {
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

  json::Json target(std::uint32_t uid, json::Json expected) {
    return {{"accountId", account_}, {"mailbox", "INBOX"}, {"uid", uid}, {"expectedUidValidity", expected}};
  }

  std::string account_;
};

// A message opened while the folder list is still on its way (the message
// list loads INBOX at once), then the folders listed: offline, every change
// of that message is queued and answered as done.
TEST_F(OfflineChangesTest, ChangesOfAMessageOpenedBeforeTheFolderListAreQueued) {
  const std::uint32_t starred = deliver("starred", "F");
  const std::uint32_t other = deliver("other");
  for (const std::uint32_t uid : {starred, other}) {
    const Answer opened = call("message_get", {{"accountId", account_}, {"mailbox", "INBOX"}, {"uid", uid}});
    ASSERT_EQ(opened.kind, Answer::Ok) << opened.text;
  }
  const Answer opened = call("message_get", {{"accountId", account_}, {"mailbox", "INBOX"}, {"uid", starred}});
  const json::Json uv = opened.value()["uid_validity"];
  ASSERT_EQ(call("mailboxes_list", {{"accountId", account_}}).kind, Answer::Ok);
  dovecot_->stop_server();

  json::Json unstar = target(starred, uv);
  unstar.update({{"seen", true}, {"flagged", false}, {"answered", false}});
  const Answer flags = call("message_set_flags", unstar);
  EXPECT_EQ(flags.kind, Answer::Ok) << flags.text;
  json::Json archive = target(other, uv);
  archive["toMailbox"] = "Archive";
  const Answer moved = call("message_move", archive);
  EXPECT_EQ(moved.kind, Answer::Ok) << moved.text;
  const Answer deleted = call("message_delete", target(starred, uv));
  ASSERT_EQ(deleted.kind, Answer::Ok) << deleted.text;
  EXPECT_EQ(deleted.text, "true");
  const auto rows = queued();
  ASSERT_EQ(rows.size(), 5u);
  std::multiset<std::string> kinds;
  for (const auto& row : rows) kinds.insert(std::string(store::local_change_variant_name(row.change)));
  EXPECT_EQ(kinds, (std::multiset<std::string>{"SetFlag", "SetFlag", "SetFlag", "Move", "Delete"}));
  // The offline folder list still has the folders, with their roles.
  ASSERT_TRUE(dovecot_->start_server());
  ASSERT_EQ(call("mailboxes_list", {{"accountId", account_}}).kind, Answer::Ok);
  dovecot_->stop_server();
  const Answer folders = call("mailboxes_list", {{"accountId", account_}});
  ASSERT_EQ(folders.kind, Answer::Ok) << folders.text;
  EXPECT_EQ(folders.value().size(), 6u);
  EXPECT_EQ(folders.value()[0], (json::Json{{"name", "INBOX"}, {"special_use", "Inbox"}, {"delimiter", "/"}}));
}

// What the user did online is what the list shows offline: moved and deleted
// messages are gone from the cached list and flags are as last set, for the
// single and the bulk commands alike.
TEST_F(OfflineChangesTest, AnOfflineListingShowsTheUsersLastChanges) {
  ASSERT_EQ(call("mailboxes_list", {{"accountId", account_}}).kind, Answer::Ok);
  std::vector<std::uint32_t> uids;
  for (int i = 1; i <= 9; ++i) uids.push_back(deliver("m" + std::to_string(i), i == 1 ? "F" : ""));
  json::Json uv;
  for (const std::uint32_t uid : uids) uv = list_and_open(uid)["uid_validity"];
  const auto ok = [](const Answer& answer) { EXPECT_EQ(answer.kind, Answer::Ok) << answer.text; };
  const auto with = [](json::Json args, const json::Json& extra) {
    args.update(extra);
    return args;
  };
  const json::Json selection = {{"accountId", account_}, {"mailbox", "INBOX"}, {"expectedUidValidity", uv}};
  ok(call("message_set_flags", with(target(uids[0], uv), {{"seen", false}, {"flagged", false}, {"answered", true}})));
  ok(call("message_move", with(target(uids[1], uv), {{"toMailbox", "Archive"}})));
  ok(call("message_delete", target(uids[2], uv)));
  ok(call("messages_set_flags_bulk",
          with(selection,
               {{"updates",
                 json::Json::array({{{"uid", uids[3]}, {"seen", false}, {"flagged", true}, {"answered", false}},
                                    {{"uid", uids[4]}, {"seen", false}, {"flagged", false}, {"answered", false}}})}})));
  ok(call("messages_move_bulk", with(selection, {{"uids", {uids[5], uids[6]}}, {"toMailbox", "Junk"}})));
  ok(call("messages_delete_bulk", with(selection, {{"uids", {uids[7]}}})));
  // A move onto the folder itself changes nothing, here too.
  ok(call("message_move", with(target(uids[8], uv), {{"toMailbox", "inbox"}})));

  const auto online = call("messages_list", {{"accountId", account_}, {"mailbox", "INBOX"}});
  dovecot_->stop_server();
  const Answer offline = call("messages_list", {{"accountId", account_}, {"mailbox", "INBOX"}});
  ASSERT_EQ(offline.kind, Answer::Ok) << offline.text;
  const auto flags_by_uid = [](const json::Json& list) {
    std::map<std::uint32_t, std::string> out;
    for (const auto& summary : list) {
      out[summary["uid"].get<std::uint32_t>()] =
          std::string(summary["seen"] ? "S" : "") + (summary["flagged"] ? "F" : "") + (summary["answered"] ? "A" : "");
    }
    return out;
  };
  const std::map<std::uint32_t, std::string> expected = {{uids[0], "A"}, {uids[3], "F"}, {uids[4], ""}, {uids[8], "S"}};
  EXPECT_EQ(flags_by_uid(offline.value()), expected);
  EXPECT_EQ(flags_by_uid(online.value()), expected) << "the server agrees";
}

}  // namespace
}  // namespace larkspine::mail::desktop
