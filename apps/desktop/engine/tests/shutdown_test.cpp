// A shutdown with work in flight frees everything that work held: the
// coroutines waiting on conversations are freed with the conversations'
// loops, so the state their commands hold goes too, the database closes and
// the data directory opens again in the same process.

#include <larkspine/mail/desktop/commands/commands.hpp>
#include "runtime/conversations.hpp"
#include <larkspine/mail/desktop/runtime/runtime.hpp>
#include <larkspine/mail/policy/scripted_peer.hpp>
#include <larkspine/testing/waits.hpp>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "account_store.hpp"
#include "catch_up_script.hpp"
#include "connections.hpp"
#include "engine_support.hpp"
#include "usecases/sync.hpp"

namespace larkspine::mail::desktop {
namespace {

using policy::testing::PeerStep;
using policy::testing::ScriptedPeer;

class ShutdownInFlight : public ::testing::Test {
 protected:
  void open(std::uint16_t port) {
    store_.open(port);
    engine_->manage(store_.state);
  }
  // As the shell ends: the runtime shut down, then the engine gone.
  void shut_down() {
    engine_->runtime().shutdown();
    engine_.reset();
  }

  testing::AccountStore store_;
  std::unique_ptr<Engine> engine_ = std::make_unique<Engine>(testing::inline_ports(), 2);
};

TEST_F(ShutdownInFlight, ConversationsStillWaitingFreeWhatTheirCommandsHold) {
  open(1);
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kConversations = 20;
  std::latch waiting(kConversations);
  for (int i = 0; i < kConversations; ++i) {
    engine_->runtime().co_spawn<int>(
        [state = store_.state, &waiting]() -> asio::awaitable<int> {
          co_return co_await on_own_thread<int>([&]() -> asio::awaitable<int> {
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            waiting.count_down();
            co_await forever.async_wait(asio::use_awaitable);
            co_return state != nullptr;
          });
        },
        [](int) {});
  }
  waiting.wait();
  shut_down();
  store_.expect_freed_and_reopened();
}

TEST_F(ShutdownInFlight, ACommandWhoseSessionWaitsOnTheNetwork) {
  // The server greets, reads the login and then says nothing more.
  ScriptedPeer peer({PeerStep::send("* OK ready\r\n"), PeerStep::read_line(), PeerStep::read_to_end()});
  open(peer.port());
  ASSERT_FALSE(HasFatalFailure());
  const auto answer = testing::dispatch(*engine_, "messages_list", {{"accountId", store_.account.id}});
  ASSERT_TRUE(testing::wait_for_connections(peer.port(), 1));
  shut_down();
  EXPECT_FALSE(answer->answered());
  store_.expect_freed_and_reopened();
}

TEST_F(ShutdownInFlight, ACatchUpBetweenTwoPasses) {
  // Pass 1 whole, then the server reads pass 2's first command and goes quiet.
  testing::Script script(7);
  script.search({1, 2, 3});
  script.pass(1, {1, 2});
  script.steps.push_back(PeerStep::read_line());
  script.steps.push_back(PeerStep::read_to_end());
  ScriptedPeer peer(std::move(script.steps));
  open(peer.port());
  ASSERT_FALSE(HasFatalFailure());
  engine_->runtime().co_spawn<bool>(
      [state = store_.state, account = store_.account]() -> asio::awaitable<bool> {
        // Locals, not temporaries of the co_await (g++ 12 destroys those twice).
        ServerTrust trust;
        SecretText secret("secret");
        std::string mailbox = "INBOX";
        auto synced = co_await sync_mailbox(*state, std::move(trust), account, std::move(secret), std::move(mailbox), 2,
                                            testing::AccountStore::kNow, SyncReach::Newest);
        co_return synced.has_value();
      },
      [](bool) {});
  // Pass 1 is stored while pass 2 is fetched.
  const auto give_up = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(30));
  while (store_.row().last_uid != 2u && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(store_.row().last_uid, 2u);
  shut_down();
  store_.expect_freed_and_reopened();
}

}  // namespace
}  // namespace larkspine::mail::desktop
