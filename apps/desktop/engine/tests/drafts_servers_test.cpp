// A draft never becomes a second delivery, against Dovecot with and without
// UIDPLUS (aiosmtpd delivering into it over LMTP): the draft of a message
// that waits in the outbox, or that went out from there, is refused for a
// send and a save and stays in Drafts until the outbox delivers it; a draft
// the server holds flagged \Deleted (replaced or sent where it could not be
// expunged) is refused for a send.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "servers_support.hpp"

namespace larkspine::mail::desktop {
namespace {

constexpr std::string_view kQueuedText =
    "The message could not be sent and is waiting in the outbox. It has not been delivered yet.";

struct Capabilities {
  const char* name;
  const char* imap_capability;  // empty: Dovecot's own list, UIDPLUS included
};
void PrintTo(const Capabilities& capabilities, std::ostream* out) { *out << capabilities.name; }

class DraftsServersTest : public testing::ServersTest, public ::testing::WithParamInterface<Capabilities> {
 protected:
  void SetUp() override {
    imap::testing::DovecotOptions options;
    options.imap_capability = GetParam().imap_capability;
    start_delivery_servers({{"alice", "correct horse"}, {"bob", "pw"}}, options);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto added = call("account_add", testing::local_account_args("alice", dovecot_->tls_port(), smtp_->port(),
                                                                       "correct horse", "Alice Example"));
    ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
    id_ = added.value()["id"].get<std::string>();
  }
  bool uidplus() const { return std::string(GetParam().imap_capability).empty(); }

  json::Json form(const std::string& subject, const json::Json& draft = nullptr) const {
    return {{"account_id", id_},         {"to", "bob@example.org"}, {"subject", subject},
            {"body_text", "Only once."}, {"encryption", "clear"},   {"previous_draft", draft}};
  }
  json::Json save(const std::string& subject, const json::Json& draft = nullptr) {
    const auto saved = call("message_save_draft", {{"compose", form(subject, draft)}});
    EXPECT_EQ(saved.kind, testing::Answer::Ok) << saved.text;
    return saved.kind == testing::Answer::Ok ? saved.value() : json::Json();
  }
  testing::Answer send(const std::string& subject, const json::Json& draft) {
    return call("message_send", {{"compose", form(subject, draft)}});
  }
  // The messages of `mailbox` with this subject, as "uid flags" lines.
  std::string held(const std::string& user, const std::string& mailbox, const std::string& subject) {
    return dovecot_->doveadm({"fetch", "-u", user, "uid flags", "mailbox", mailbox, "header", "Subject", subject})
        .value_or("doveadm failed");
  }
  std::size_t count(const std::string& user, const std::string& mailbox, const std::string& subject) {
    const std::string out = held(user, mailbox, subject);
    return static_cast<std::size_t>(testing::occurrences(out, "uid:"));
  }
  json::Json listed(const std::string& mailbox) {
    const auto list = call("messages_list", {{"accountId", id_}, {"mailbox", mailbox}, {"limit", 50}});
    EXPECT_EQ(list.kind, testing::Answer::Ok) << list.text;
    return list.kind == testing::Answer::Ok ? list.value() : json::Json::array();
  }

  std::string id_;
};

TEST_P(DraftsServersTest, TheDraftOfAQueuedMessageIsRefusedUntilTheOutboxDeliversIt) {
  const std::string subject = "Queued with its draft";
  const json::Json draft = save(subject);
  ASSERT_TRUE(draft.is_object() && draft["uid"].is_number()) << draft.dump();
  stop_smtp();
  const auto queued = send(subject, draft);
  ASSERT_EQ(queued.kind, testing::Answer::ErrorValue) << queued.text;
  EXPECT_EQ(queued.value()["diagnostic"], "compose.queued_after_transient_failure");
  start_smtp();

  // The draft is still in Drafts, the only trace the window shows; sending or
  // saving it is refused with the outbox's text, and nothing more is queued.
  for (const char* command : {"message_send", "message_save_draft"}) {
    const auto refused = call(command, {{"compose", form(subject, draft)}});
    ASSERT_EQ(refused.kind, testing::Answer::ErrorValue) << command << ": " << refused.text;
    EXPECT_EQ(refused.value()["message"], kQueuedText) << command;
    EXPECT_EQ(refused.value()["diagnostic"], "compose.queued_after_transient_failure.draft_in_outbox") << command;
  }
  EXPECT_EQ(call("outbox_list", {{"accountId", id_}}).value().size(), 1u);
  EXPECT_EQ(count("alice", "Drafts", subject), 1u);
  EXPECT_EQ(held("alice", "Drafts", subject).find("\\Deleted"), std::string::npos) << "the draft was removed early";
  EXPECT_EQ(count("bob", "INBOX", subject), 0u);

  // The outbox delivers it once and removes the draft; the draft, where the
  // server keeps it flagged \Deleted, is still refused.
  const auto drained = call("outbox_send_now", {{"accountId", id_}});
  ASSERT_EQ(drained.kind, testing::Answer::Ok) << drained.text;
  EXPECT_EQ(count("bob", "INBOX", subject), 1u);
  const std::string left = held("alice", "Drafts", subject);
  if (uidplus()) {
    EXPECT_EQ(left, "");
  } else {
    EXPECT_NE(left.find("\\Deleted"), std::string::npos) << left;
  }
  const auto again = send(subject, draft);
  ASSERT_EQ(again.kind, testing::Answer::ErrorValue) << again.text;
  EXPECT_EQ(again.value()["diagnostic"], "compose.draft_already_sent");
  EXPECT_EQ(count("bob", "INBOX", subject), 1u);
  EXPECT_EQ(count("alice", "Sent", subject), 1u);
}

// Three saves and a send: every replaced draft stays in Drafts flagged
// \Deleted where the server has no UIDPLUS, listed as deleted. A draft opened
// before this app replaced it, or opened once the server held it flagged
// \Deleted, is refused for a send; only the current one is sent, once.
TEST_P(DraftsServersTest, AReplacedDraftIsNeverSent) {
  const std::string subject = "Saved three times";
  const auto open = [&](const json::Json& draft) {
    return call("message_get", {{"accountId", id_},
                                {"mailbox", draft["mailbox"]},
                                {"uid", draft["uid"]},
                                {"expectedUidValidity", draft["uid_validity"]}});
  };
  const json::Json first = save(subject);
  ASSERT_EQ(open(first).kind, testing::Answer::Ok);
  const json::Json second = save(subject, first);
  const json::Json third = save(subject, second);
  ASSERT_TRUE(third.is_object() && third["uid"].is_number()) << third.dump();
  const json::Json rows = listed("Drafts");
  const auto live = std::count_if(rows.begin(), rows.end(), [](const json::Json& row) { return !row["deleted"]; });
  EXPECT_EQ(live, 1) << rows.dump();
  EXPECT_EQ(rows.size(), uidplus() ? 1u : 3u) << rows.dump();
  std::vector<json::Json> refused_drafts{first};
  if (!uidplus()) {
    // The server still holds it, flagged \Deleted, and shows it so.
    ASSERT_EQ(open(second).kind, testing::Answer::Ok);
    refused_drafts.push_back(second);
  }
  for (const json::Json& replaced : refused_drafts) {
    const auto refused = send(subject, replaced);
    ASSERT_EQ(refused.kind, testing::Answer::ErrorValue) << replaced.dump() << ": " << refused.text;
    EXPECT_EQ(refused.value()["diagnostic"], "compose.draft_removed");
    EXPECT_EQ(refused.value()["message"],
              "This draft was replaced or sent already. Open Drafts again to find the current one.");
  }
  EXPECT_EQ(count("bob", "INBOX", subject), 0u);
  const auto sent = send(subject, third);
  ASSERT_EQ(sent.kind, testing::Answer::Ok) << sent.text;
  EXPECT_EQ(count("bob", "INBOX", subject), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, DraftsServersTest,
                         ::testing::Values(Capabilities{"WithUidplus", ""},
                                           Capabilities{"WithoutUidplus", "IMAP4rev1 SASL-IR LITERAL+ SPECIAL-USE"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace larkspine::mail::desktop
