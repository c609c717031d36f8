// Direct sends whose upload is cut, that run long, or whose row cannot be
// written, against the real servers: aiosmtpd delivering into Dovecot over
// LMTP, reached through a relay that cuts the data where a case says. Each
// send has a recipient of its own, so that what reached whom is counted per
// send: no message is delivered twice, none is lost, each delivered one has
// one Sent copy, and no person is told a message probably went when the
// server never had its end.

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/run_coroutine.hpp>
#include <larkspine/mail/store/outbox.hpp>
#include <larkspine/testing/waits.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cutting_proxy.hpp"
#include "engine_support.hpp"
#include "outbox/drain.hpp"
#include "servers_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using testing::FixedClock;
using testing::RecordingNotifier;

constexpr std::string_view kQueued =
    "The message could not be sent and is waiting in the outbox. It has not been delivered yet.";

// Some megabytes of text lines, so that an upload leaves the kernel buffers full.
std::string long_body(std::size_t bytes) {
  std::string body;
  for (int line = 0; body.size() < bytes; ++line) {
    body += "Line " + std::to_string(line) + " of a long message whose upload is cut.\n";
  }
  return body;
}

class SendCutsServersTest : public testing::ServersTest {
 protected:
  void SetUp() override {
    std::vector<imap::testing::DovecotUser> users = {{"alice", "correct horse"}};
    for (const char* user :
         {"whole", "cut0", "cut1", "cut2", "cut3", "cut4", "cut5", "late-a", "late-b", "wait0", "full0", "full1"}) {
      users.push_back({user, "pw"});
    }
    start_delivery_servers(std::move(users));
    if (IsSkipped() || HasFatalFailure()) return;
    // A plaintext server beside the TLS one, so that the relay sees the dialogue.
    plain_ = std::make_unique<smtp::testing::AiosmtpdPeer>("plain,lmtp=" + std::to_string(dovecot_->lmtp_port()),
                                                           smtp_identity_);
    proxy_ = std::make_unique<testing::CuttingProxy>(plain_->port());
    ASSERT_NE(proxy_->port(), 0);
    auto args = testing::local_account_args("alice", dovecot_->tls_port(), proxy_->port(), "correct horse");
    args["input"]["smtp_host"] = "127.0.0.1";
    args["input"]["smtp_tls"] = "plaintext_localhost_only";
    const auto added = call("account_add", args);
    ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
    id_ = added.value()["id"].get<std::string>();
  }
  void TearDown() override { store::fail_outbox_row_writes_for_testing(false, false); }

  json::Json compose(const std::string& user, const std::string& subject, const std::string& body = "Hi there") {
    return {{"account_id", id_},
            {"to", user + "@example.org"},
            {"subject", subject},
            {"body_text", body},
            {"encryption", "clear"}};
  }
  testing::Answer send(json::Json form) { return call("message_send", {{"compose", std::move(form)}}); }

  std::string fetch(const std::string& user, const std::string& mailbox, const std::string& fields) {
    return dovecot_->doveadm({"fetch", "-u", user, fields, "mailbox", mailbox}).value_or("doveadm failed");
  }
  std::size_t count(const std::string& user, const std::string& mailbox) {
    const std::string out = fetch(user, mailbox, "uid");
    return static_cast<std::size_t>(testing::occurrences(out, "uid:"));
  }
  std::size_t sent_copies(const std::string& subject) {
    const std::string out = fetch("alice", "Sent", "hdr.subject");
    return static_cast<std::size_t>(testing::occurrences(out, subject));
  }
  std::vector<store::OutboxEntry> rows() {
    auto listed = store::list_outbox_entries(state_->outbox, *parse_uuid(id_));
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed : std::vector<store::OutboxEntry>{};
  }
  std::uint32_t drain(std::int64_t now, Notifier* notifier = nullptr) {
    FixedClock clock(now);
    const Account account = *load_account(*state_, id_);
    return policy::testing::run_coroutine(outbox_store::drain_outbox(*state_, engine_.server_trust(), account,
                                                                     SecretText("correct horse"), &clock, notifier));
  }
  static std::int64_t now() { return SystemClock().unix_seconds(); }

  std::unique_ptr<smtp::testing::AiosmtpdPeer> plain_;
  std::unique_ptr<testing::CuttingProxy> proxy_;
  std::string id_;
};

// An upload cut at points far from its end and within the last few
// megabytes, which the sockets' buffers held when the connection broke: the
// server never had the end, so every send is told it waits in the outbox
// (never that it probably went), leaves no Sent copy, and the next drain
// delivers each once.
TEST_F(SendCutsServersTest, AnUploadCutBeforeTheServerHadItsEndIsQueuedAndDeliveredOnce) {
  const std::string body = long_body(4u * 1024 * 1024);
  ASSERT_EQ(send(compose("whole", "whole.", body)).kind, testing::Answer::Ok);
  const std::size_t data = proxy_->latest().value_or(testing::CuttingProxy::DataSeen{}).forwarded;
  ASSERT_GT(data, body.size());
  // Bytes left of the data at the cut: the first two more than the buffers
  // take, the others within them.
  const std::size_t left[] = {data - 256 * 1024, 3u << 20, 1536u << 10, 1u << 20, 256u << 10, 64u << 10};
  int told_probably = 0;
  int not_queued = 0;
  for (std::size_t i = 0; i < std::size(left); ++i) {
    SCOPED_TRACE("left " + std::to_string(left[i]));
    proxy_->cut_after(data - left[i]);
    const auto answer = send(compose("cut" + std::to_string(i), "cut " + std::to_string(i) + ".", body));
    ASSERT_EQ(answer.kind, testing::Answer::ErrorValue) << answer.text;
    const std::string message = answer.value()["message"];
    if (message.find("probably") != std::string::npos) ++told_probably;
    if (message != kQueued) ++not_queued;
    EXPECT_EQ(message, kQueued);
    EXPECT_EQ(answer.value()["diagnostic"], "compose.queued_after_transient_failure");
    const auto seen = proxy_->latest();
    ASSERT_TRUE(seen.has_value());
    EXPECT_FALSE(seen->ended) << "the server never had the end";
  }
  EXPECT_EQ(rows().size(), std::size(left));
  EXPECT_EQ(drain(now() + 10), std::size(left));

  int twice = 0;
  int lost = 0;
  int without_one_copy = 0;
  for (std::size_t i = 0; i < std::size(left); ++i) {
    const std::size_t delivered = count("cut" + std::to_string(i), "INBOX");
    if (delivered > 1) ++twice;
    if (delivered == 0) ++lost;
    if (delivered == 1 && sent_copies("cut " + std::to_string(i) + ".") != 1) ++without_one_copy;
  }
  std::printf(
      "[ cuts ] %zu cut uploads: told probably delivered %d, not queued %d, delivered twice %d, never delivered %d, "
      "delivered without exactly one Sent copy %d\n",
      std::size(left), told_probably, not_queued, twice, lost, without_one_copy);
  EXPECT_EQ(told_probably, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(without_one_copy, 0);
  for (const auto& row : rows()) EXPECT_EQ(row.status, store::OutboxStatus::Accepted);
}

// Sends that wait on a slow server, or behind other uploads for their turn,
// while the clock steps twenty minutes (a sleep): a drain then finds their
// claims old, yet takes none of them, neither giving it up nor sending it.
// Each send answers what happened: delivered, its row gone, one Sent copy.
TEST_F(SendCutsServersTest, ASendStillRunningIsNeitherGivenUpNorTakenByADrain) {
  // Two sessions answer late; the third send waits for its turn behind them.
  const std::vector<std::string> users = {"late-a", "late-b", "wait0"};
  std::vector<std::shared_ptr<testing::RecordingResponder>> sending;
  for (const std::string& user : users) {
    sending.push_back(testing::dispatch(engine_, "message_send", {{"compose", compose(user, user + " running.")}}));
  }
  // The two late ones have their whole message with the server.
  const auto give_up = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(20));
  const auto both_ended = [&] {
    const auto seen = proxy_->data_seen();
    return std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.ended; }) >= 2;
  };
  while (!both_ended() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(both_ended());
  RecordingNotifier told;
  EXPECT_EQ(drain(now() + 1200, &told), 0u);
  for (const auto& row : rows()) EXPECT_EQ(row.status, store::OutboxStatus::Sending) << "still its send's";

  int failed_answers = 0;
  for (std::size_t i = 0; i < users.size(); ++i) {
    const auto answer = sending[i]->wait();
    ASSERT_TRUE(answer.has_value());
    if (answer->kind != testing::Answer::Ok) ++failed_answers;
    EXPECT_EQ(answer->kind, testing::Answer::Ok) << users[i] << ": " << answer->text;
  }
  EXPECT_EQ(drain(now() + 2400, &told), 0u);
  int twice = 0;
  int lost = 0;
  int without_one_copy = 0;
  for (const std::string& user : users) {
    const std::size_t delivered = count(user, "INBOX");
    if (delivered > 1) ++twice;
    if (delivered == 0) ++lost;
    if (sent_copies(user + " running.") != 1) ++without_one_copy;
  }
  std::printf(
      "[ running ] %zu sends across a 20-minute clock step: failure told %d, delivered twice %d, never delivered %d, "
      "without exactly one Sent copy %d, rows left %zu, notices %zu\n",
      users.size(), failed_answers, twice, lost, without_one_copy, rows().size(), told.posted().size());
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(without_one_copy, 0);
  EXPECT_TRUE(rows().empty()) << "delivered and filed: no row kept";
  EXPECT_TRUE(told.posted().empty());
}

// A full disk refuses the write of the step before the data and the release
// of the claim: the message is either taken back (the person told the
// storage error, and sending it again delivers it once) or told to wait in
// the outbox (where a later drain delivers it once, and the person has no
// reason to send it again).
TEST_F(SendCutsServersTest, ASendWhoseRowCannotBeWrittenIsToldWhereItIs) {
  const struct {
    const char* user;
    bool deletes_fail;
  } cases[] = {{"full0", false}, {"full1", true}};
  int twice = 0;
  int lost = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const json::Json form = compose(c.user, std::string(c.user) + " full.");
    store::fail_outbox_row_writes_for_testing(true, c.deletes_fail);
    const auto answer = send(form);
    store::fail_outbox_row_writes_for_testing(false, false);
    ASSERT_EQ(answer.kind, testing::Answer::ErrorValue) << answer.text;
    const bool told_waiting = answer.value()["message"] == kQueued;
    EXPECT_EQ(told_waiting, c.deletes_fail) << answer.text;
    EXPECT_EQ(rows().size(), c.deletes_fail ? 1u : 0u);
    // A person told of a failure sends again; one told it waits does not.
    if (!told_waiting) {
      EXPECT_EQ(send(form).kind, testing::Answer::Ok);
    }
    // The recovery queues a row left claimed, and the drain sends it.
    (void)drain(now() + 1000);
    const std::size_t delivered = count(c.user, "INBOX");
    if (delivered > 1) ++twice;
    if (delivered == 0) ++lost;
    EXPECT_EQ(delivered, 1u);
    EXPECT_EQ(sent_copies(std::string(c.user) + " full."), 1u);
  }
  std::printf("[ full disk ] %zu sends: delivered twice %d, never delivered %d\n", std::size(cases), twice, lost);
}

}  // namespace
}  // namespace larkspine::mail::desktop
