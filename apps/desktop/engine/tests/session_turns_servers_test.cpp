// A burst of commands against the real servers: each login has only a few
// sessions open at once, the other commands wait their turn and every one is
// answered; the file descriptors stay bounded.

#include <larkspine/testing/waits.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connections.hpp"
#include "engine_support.hpp"
#include "imap_ops/session.hpp"
#include "servers_support.hpp"

namespace larkspine::mail::desktop {
namespace {

// Far below the many hundreds a connection per command would open.
constexpr std::size_t kDescriptorHeadroom = 64;

class SessionTurnsServersTest : public testing::ServersTest {
 protected:
  void SetUp() override {
    start_servers({{"alice", "correct horse"}});
    if (IsSkipped() || HasFatalFailure()) return;
    // Plaintext IMAP on loopback: a thousand TLS handshakes would only add time.
    json::Json args = testing::local_account_args("alice", dovecot_->tls_port(), smtp_->port(), "correct horse");
    args["input"]["imap_host"] = "127.0.0.1";
    args["input"]["imap_port"] = dovecot_->plain_port();
    args["input"]["imap_tls"] = "plaintext_localhost_only";
    const auto added = call("account_add", args);
    ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
    id_ = added.value()["id"].get<std::string>();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(dovecot_->deliver("alice", "INBOX",
                                    "From: ann@example.org\r\nSubject: m" + std::to_string(i) + "\r\n\r\nhello\r\n"));
    }
  }

  // Sends every invocation at once, then waits for each answer; the highest
  // number of connections to `port` and of open descriptors meanwhile.
  struct Burst {
    std::size_t answered_ok = 0;
    std::string first_failure;
    std::size_t most_connections = 0;
    std::size_t most_descriptors = 0;
  };
  Burst burst(std::uint16_t port, const std::string& command, const json::Json& args, std::size_t count) {
    Burst out;
    testing::ConnectionSampler sampler(port);
    std::vector<std::shared_ptr<testing::RecordingResponder>> answers;
    answers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) answers.push_back(testing::dispatch(engine_, command, args));
    for (const auto& responder : answers) {
      const auto answer = responder->wait(larkspine::testing::scaled_wait(std::chrono::minutes(5)));
      if (answer && answer->kind == testing::Answer::Ok) {
        ++out.answered_ok;
      } else if (out.first_failure.empty()) {
        out.first_failure = answer ? answer->text : "no answer";
      }
    }
    sampler.stop();
    out.most_connections = sampler.most_connections();
    out.most_descriptors = sampler.most_descriptors();
    return out;
  }

  std::string id_;
};

TEST_F(SessionTurnsServersTest, AThousandListingsAtOnceAreAllAnsweredThroughTheLoginsFewSessions) {
  const std::size_t descriptors_before = testing::open_descriptors();
  const Burst listed = burst(dovecot_->plain_port(), "messages_list", {{"accountId", id_}}, 1000);
  EXPECT_EQ(listed.answered_ok, 1000u) << listed.first_failure;
  EXPECT_EQ(listed.most_connections, imap_ops::kImapSessionsPerLogin);
  EXPECT_LT(listed.most_descriptors, descriptors_before + kDescriptorHeadroom);
}

TEST_F(SessionTurnsServersTest, SendsAtOnceShareTheLoginsFewSubmissions) {
  const json::Json compose = {{"compose",
                               {{"account_id", id_},
                                // The server holds each data reply a moment: a loopback
                                // submission would otherwise end before the sampler
                                // sees it twice, and no two would be seen at once.
                                {"to", "slow-bob@example.org"},
                                {"subject", "Hello"},
                                {"body_text", "Hi there"},
                                {"encryption", "clear"}}}};
  const Burst sent = burst(smtp_->port(), "message_send", compose, 30);
  EXPECT_EQ(sent.answered_ok, 30u) << sent.first_failure;
  EXPECT_EQ(sent.most_connections, imap_ops::kSmtpSessionsPerLogin);
}

}  // namespace
}  // namespace larkspine::mail::desktop
