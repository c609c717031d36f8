// Several commands in flight against a real Dovecot: the answers of two
// FETCH commands come interleaved, and each reaches its own command.
#include <gtest/gtest.h>

#include <memory>

#include "dovecot_fixture.hpp"
#include "larkspine/mail/imap/operations.hpp"
#include "session_support.hpp"
#include "transport/imap_connection.hpp"
#include "transport/pipeline.hpp"

namespace larkspine::mail::imap {
namespace {

using Body = std::function<asio::awaitable<void>(ImapSession&)>;

std::string message_of(int n, std::size_t bytes) {
  std::string message = "From: a@example.org\r\nSubject: Message " + std::to_string(n) + "\r\nMessage-ID: <" +
                        std::to_string(n) + "@example.org>\r\n\r\n";
  while (message.size() < bytes) message += "Line " + std::to_string(n) + " of a long body to make pieces.\r\n";
  return message;
}

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::DovecotFixture>(std::vector<testing::DovecotUser>{{"ann", "ann-pw"}});
    for (int n = 1; n <= 40; ++n) server_->deliver("ann", "INBOX", message_of(n, 200'000));
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_TRUE(server_->running()) << server_->error(); }

  static void session(Body body) {
    auto config = testing::loopback_config(server_->plain_port());
    config.username = "ann";
    auto failure = testing::with_session(config, testing::password("ann-pw"),
                                         [&](ImapSession& s) -> asio::awaitable<void> { co_await body(s); });
    ASSERT_FALSE(failure.has_value()) << failure->diagnostic.value_or("");
  }

  static std::unique_ptr<testing::DovecotFixture> server_;
};

std::unique_ptr<testing::DovecotFixture> PipelineTest::server_;

// Dovecot runs two pipelined UID FETCH commands side by side: answers of the
// second arrive before the first's completion. Each command must get exactly
// its own UIDs (a collector that took every FETCH up to its tag would give
// the first command all forty and the second none).
TEST_F(PipelineTest, InterleavedFetchAnswersReachTheirCommands) {
  session([&](ImapSession& s) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await select_mailbox(s, "INBOX")).has_value());
    ImapConnection& connection = s.connection();
    // Whether Dovecot interleaves depends on its timing; a loaded machine may
    // need a few tries before it does.
    bool second_before_first_done = false;
    for (int attempt = 0; attempt < 5 && !second_before_first_done; ++attempt) {
      const auto deadline = policy::deadline_after(std::chrono::seconds(20));
      EXPECT_TRUE((co_await connection.write(
                       "B1 UID FETCH 1:20 (UID BODY.PEEK[])\r\nB2 UID FETCH 21:40 (UID BODY.PEEK[])\r\n", deadline))
                      .has_value());
      for (bool first_done = false, second_done = false; !(first_done && second_done);) {
        auto response = co_await connection.read_response(deadline);
        if (!response) break;
        if (const auto* fetch = std::get_if<FetchData>(&*response); fetch && fetch->item.uid > 20u && !first_done) {
          second_before_first_done = true;
        }
        if (const auto* status = std::get_if<StatusResponse>(&*response); status && status->tag) {
          first_done = first_done || *status->tag == "B1";
          second_done = second_done || *status->tag == "B2";
        }
      }
    }
    EXPECT_TRUE(second_before_first_done) << "the server did not interleave the two answers";

    CommandPipeline pipeline(s);
    std::vector<std::uint32_t> first(20), second(20);
    for (std::uint32_t i = 0; i < 20; ++i) {
      first[i] = i + 1;
      second[i] = i + 21;
    }
    EXPECT_TRUE((co_await pipeline.send("UID FETCH 1:20 (UID BODY.PEEK[])", "fetch_body_chunk",
                                        MailErrorKind::MailboxStateInvalid, std::chrono::seconds(20), first, 1))
                    .has_value());
    EXPECT_TRUE((co_await pipeline.send("UID FETCH 21:40 (UID BODY.PEEK[])", "fetch_body_chunk",
                                        MailErrorKind::MailboxStateInvalid, std::chrono::seconds(20), second, 2))
                    .has_value());
    for (int round = 0; round < 2; ++round) {
      CommandPipeline::Completion done = co_await pipeline.next();
      EXPECT_TRUE(done.responses.has_value());
      if (!done.responses) continue;
      std::vector<std::uint32_t> got;
      for (const FetchedItem& item : done.responses->fetches) {
        got.push_back(item.uid.value_or(0));
        EXPECT_EQ(item.sections.size(), 1u);
        if (!item.sections.empty()) {
          EXPECT_EQ(item.sections[0].data, message_of(static_cast<int>(got.back()), 200'000));
        }
      }
      EXPECT_EQ(got, done.key == 1 ? first : second) << "command " << done.key;
    }
    EXPECT_EQ(pipeline.in_flight(), 0u);
  });
}

// The batch body fetch: every body as fetch_body returns it, pieces of big
// messages in order, and a UID that does not exist fails alone.
TEST_F(PipelineTest, BatchBodyFetchMatchesSingleFetches) {
  server_->deliver("ann", "Archive", message_of(41, 1'200'000));
  server_->deliver("ann", "Archive", message_of(42, 524'289));
  session([&](ImapSession& s) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await select_mailbox(s, "INBOX")).has_value());
    std::vector<std::uint32_t> uids;
    for (std::uint32_t uid = 40; uid >= 1; --uid) uids.push_back(uid);
    uids.push_back(99);
    uids.push_back(7);  // duplicates give one entry
    auto bodies = co_await fetch_bodies(s, uids);
    EXPECT_TRUE(bodies.has_value());
    if (!bodies) co_return;
    EXPECT_EQ(bodies->size(), 41u);
    for (std::size_t i = 0; i < bodies->size() && i < 40; ++i) {
      const FetchedBody& fetched = (*bodies)[i];
      EXPECT_EQ(fetched.uid, i + 1);
      EXPECT_TRUE(fetched.body.has_value()) << fetched.uid;
      if (fetched.body) {
        EXPECT_EQ(*fetched.body, message_of(static_cast<int>(i + 1), 200'000));
      }
    }
    EXPECT_EQ(bodies->back().uid, 99u);
    EXPECT_FALSE(bodies->back().body.has_value());
    if (!bodies->back().body) {
      EXPECT_EQ(bodies->back().body.error().diagnostic, "imap.fetch_body_size.uid_not_returned");
    }

    EXPECT_TRUE((co_await select_mailbox(s, "Archive")).has_value());
    std::vector<std::uint32_t> archive_uids = {1, 2};
    auto big = co_await fetch_bodies(s, std::move(archive_uids));
    EXPECT_TRUE(big.has_value() && big->size() == 2);
    if (!big || big->size() != 2) co_return;
    EXPECT_EQ((*big)[0].body.value_or(""), message_of(41, 1'200'000));
    EXPECT_EQ((*big)[1].body.value_or(""), message_of(42, 524'289));
    EXPECT_EQ(*(*big)[0].body, (co_await fetch_body(s, 1)).value_or(""));
  });
}

}  // namespace
}  // namespace larkspine::mail::imap
