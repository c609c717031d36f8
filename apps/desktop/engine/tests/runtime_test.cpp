// The runtime and the main-thread order: a command whose body runs on a
// worker keeps its place, later main-thread commands wait for its answer, and
// task commands do not.

#include <larkspine/mail/desktop/commands/commands.hpp>
#include "runtime/conversations.hpp"
#include <larkspine/mail/desktop/runtime/runtime.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/testing/waits.hpp>

#include <support/fake_keychain.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <future>
#include <latch>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using commands::CommandSpec;
using commands::Gate;
using commands::Runs;
using testing::Answer;

// What the probe bodies saw, in order.
std::mutex g_mutex;
std::vector<std::string> g_events;
std::promise<void>* g_release_slow = nullptr;

void record(std::string event) {
  std::lock_guard lock(g_mutex);
  g_events.push_back(std::move(event));
}

std::vector<std::string> events() {
  std::lock_guard lock(g_mutex);
  return g_events;
}

std::expected<commands::Prepared, std::string> slow_handler(commands::Args&) {
  return commands::Body([](commands::CommandContext&) -> Result<std::string> {
    record("slow.body");
    g_release_slow->get_future().wait();
    record("slow.done");
    return std::string("\"slow\"");
  });
}

std::expected<commands::Prepared, std::string> fast_handler(commands::Args& args) {
  auto tag = args.text("tag");
  if (!tag) return std::unexpected(tag.error());
  return commands::Body([tag = *tag](commands::CommandContext&) -> Result<std::string> {
    record("fast." + tag);
    return "\"" + tag + "\"";
  });
}

std::expected<commands::Prepared, std::string> task_handler(commands::Args&) {
  return commands::TaskBody([](commands::CommandContext&) -> asio::awaitable<Result<std::string>> {
    record("task.body");
    co_return std::string("\"task\"");
  });
}

// A task that leaves a step for after its answer, which notes whether the
// answer had gone out by then.
std::shared_ptr<testing::RecordingResponder> g_later_responder;

std::expected<commands::Prepared, std::string> later_handler(commands::Args&) {
  return commands::TaskBody([](commands::CommandContext& context) -> asio::awaitable<Result<std::string>> {
    context.after_answer->add([] { record(g_later_responder->answered() ? "later.after_answer" : "later.before"); });
    context.after_answer->add([] { throw std::runtime_error("a failing step"); });
    context.after_answer->add([] { record("later.next_step"); });
    co_return std::string("\"later\"");
  });
}

const std::array kProbeTable = {
    CommandSpec{"slow", Gate::Open, Runs::MainOnWorker, slow_handler},
    CommandSpec{"fast", Gate::Open, Runs::Main, fast_handler},
    CommandSpec{"task", Gate::Open, Runs::Task, task_handler},
    CommandSpec{"later", Gate::Open, Runs::Task, later_handler},
    CommandSpec{"gated", Gate::Unlocked, Runs::Main, fast_handler},
};

class MainOrder : public ::testing::Test {
 protected:
  MainOrder() {
    engine_.manage(*state::build_app_state(dir_.path(), keychain_.keychain));
    g_events.clear();
    g_release_slow = &release_slow_;
  }
  ~MainOrder() override { g_release_slow = nullptr; }

  std::shared_ptr<testing::RecordingResponder> send(std::string_view cmd, json::Json args = json::Json::object()) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    EXPECT_TRUE(
        commands::dispatch_from_table(kProbeTable, engine_, Invocation{std::string(cmd), std::move(args), responder}));
    return responder;
  }

  testing::TempDir dir_;
  testing::FakeKeychain keychain_;
  Engine engine_{testing::inline_ports()};
  std::promise<void> release_slow_;
};

TEST_F(MainOrder, LaterMainCommandsWaitForTheWorkerBodysAnswer) {
  auto slow = send("slow");
  auto first = send("fast", {{"tag", "1"}});
  auto task = send("task");
  auto second = send("fast", {{"tag", "2"}});
  // The dispatcher returned at once; the task ran, the main commands wait.
  ASSERT_TRUE(task->wait().has_value());
  EXPECT_FALSE(first->answered());
  EXPECT_FALSE(second->answered());
  EXPECT_FALSE(engine_.main_sequence().idle());

  release_slow_.set_value();
  EXPECT_EQ(slow->wait()->text, "\"slow\"");
  EXPECT_EQ(first->wait()->text, "\"1\"");
  EXPECT_EQ(second->wait()->text, "\"2\"");
  const auto seen = events();
  const auto at = [&](std::string_view event) { return std::find(seen.begin(), seen.end(), event) - seen.begin(); };
  EXPECT_LT(at("slow.done"), at("fast.1"));
  EXPECT_LT(at("fast.1"), at("fast.2"));
  // The last answer may reach the test just before the sequence marks itself idle.
  const auto give_up = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(30));
  while (!engine_.main_sequence().idle() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(engine_.main_sequence().idle());
}

TEST_F(MainOrder, RejectedInvocationsReleaseTheOrder) {
  // A bad argument and a refused gate answer at once and let the next command run.
  EXPECT_EQ(send("fast")->wait()->text, "invalid args `tag` for command `fast`: command fast missing required key tag");
  auto state = engine_.state();
  state->applock->set_kdf_params_for_testing(
      {.algorithm = "argon2id", .version = 1, .m_cost_kib = 8192, .t_cost = 1, .parallelism = 1});
  ASSERT_TRUE(applock_arm(*state->applock, "1234", {}));
  applock_lock(*state->applock);
  const auto refused = send("gated", {{"tag", "x"}})->wait();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, Answer::ErrorValue);
  EXPECT_EQ(refused->value()["code"], "VaultLocked");
  EXPECT_EQ(send("fast", {{"tag", "after"}})->wait()->text, "\"after\"");
  EXPECT_EQ(events(), (std::vector<std::string>{"fast.after"}));
  EXPECT_FALSE(commands::dispatch_from_table(kProbeTable, engine_, Invocation{"Fast", {}, nullptr}));
}

TEST_F(MainOrder, ATaskLeavesItsStepsForAfterItsAnswerAndAFailingStepStopsNoOther) {
  g_later_responder = std::make_shared<testing::RecordingResponder>();
  ASSERT_TRUE(commands::dispatch_from_table(kProbeTable, engine_, Invocation{"later", {}, g_later_responder}));
  EXPECT_EQ(g_later_responder->wait()->text, "\"later\"");
  const auto give_up = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(30));
  while (events().size() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"later.after_answer", "later.next_step"}));
  g_later_responder.reset();
}

// Each conversation runs on a thread of its own, apart from the runtime's
// workers; one started inside another shares its thread; the shutdown stops
// a conversation that is still waiting and joins its thread.
TEST(Runtime, ConversationsRunOnThreadsOfTheirOwnAndStopWithTheRuntime) {
  Runtime runtime(2);
  using Ids = std::array<std::thread::id, 3>;
  std::promise<Ids> seen;
  runtime.co_spawn<Ids>(
      []() -> asio::awaitable<Ids> {
        Ids ids{std::this_thread::get_id()};
        ids[1] = co_await on_own_thread<std::thread::id>([&]() -> asio::awaitable<std::thread::id> {
          ids[2] = co_await on_own_thread<std::thread::id>(
              []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
          co_return std::this_thread::get_id();
        });
        co_return ids;
      },
      [&](Ids ids) { seen.set_value(ids); });
  const Ids ids = seen.get_future().get();
  EXPECT_NE(ids[1], ids[0]) << "the conversation runs apart from the worker";
  EXPECT_EQ(ids[2], ids[1]) << "a conversation inside it shares its thread";

  std::promise<void> waiting;
  runtime.co_spawn<int>(
      [&]() -> asio::awaitable<int> {
        co_return co_await on_own_thread<int>([&]() -> asio::awaitable<int> {
          asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
          waiting.set_value();
          co_await forever.async_wait(asio::use_awaitable);
          co_return 0;
        });
      },
      [](int) {});
  waiting.get_future().wait();
  runtime.shutdown();  // returns: the waiting conversation was stopped and its thread joined
}

// Conversations still waiting when the runtime shuts down are freed with
// their loops, and with them the coroutines that wait for them and what
// those hold.
TEST(Runtime, ConversationsStillWaitingAtShutdownAreFreedWithWhatTheirWaitersHold) {
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  constexpr int kConversations = 20;
  std::latch waiting(kConversations);
  {
    Runtime runtime(2);
    for (int i = 0; i < kConversations; ++i) {
      runtime.co_spawn<int>(
          [held, &waiting]() -> asio::awaitable<int> {
            co_return co_await on_own_thread<int>([&]() -> asio::awaitable<int> {
              asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
              waiting.count_down();
              co_await forever.async_wait(asio::use_awaitable);
              co_return *held;
            });
          },
          [](int) {});
    }
    held.reset();
    waiting.wait();
    runtime.shutdown();
  }
  EXPECT_TRUE(watch.expired());
}

// A stop of the conversations on one conversation's own thread cannot join
// that thread: the thread ends by itself, and its loop lives until then even
// when the context that started it is freed first.
TEST(Runtime, AConversationStoppedOnItsOwnThreadOutlivesItsContextUntilItsThreadEnds) {
  auto context = std::make_unique<asio::io_context>();
  auto conversation = detail::start_conversation(context->get_executor());
  ASSERT_NE(conversation, nullptr);
  const std::weak_ptr<detail::Conversation> watch = conversation;
  std::promise<void> stopped;
  std::promise<void> context_freed;
  asio::post(detail::conversation_executor(*conversation),
             [&context, &stopped, freed = context_freed.get_future()]() mutable {
               stop_conversations(*context);
               stopped.set_value();
               freed.wait();
             });
  detail::release_conversation(*conversation);
  conversation.reset();
  stopped.get_future().wait();
  context.reset();
  context_freed.set_value();
  const auto give_up = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(30));
  while (!watch.expired() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watch.expired()) << "the thread ended and freed its conversation";
}

// Turns of one key: never more held than the limit, waiters served in the
// order they asked, another key not held up; at the context's end the
// waiters still waiting are freed.
TEST(ConversationTurns, AtMostTheLimitAtOnceServedInTheOrderAsked) {
  constexpr std::size_t kLimit = 3;
  constexpr int kAskers = 12;
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  std::size_t holding = 0;
  std::size_t most = 0;
  std::vector<int> served;
  std::size_t served_before_other_key = 0;
  {
    // One thread: the askers ask in the order they were spawned.
    asio::io_context io;
    for (int i = 0; i < kAskers; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            const ConversationTurn turn = co_await take_turn("imap a", kLimit);
            EXPECT_TRUE(turn.held());
            served.push_back(i);
            most = std::max(most, ++holding);
            // Released in another order than taken.
            asio::steady_timer hold(io, std::chrono::milliseconds(1 + (kAskers - i) % 4));
            co_await hold.async_wait(asio::use_awaitable);
            --holding;
          },
          asio::detached);
    }
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const ConversationTurn turn = co_await take_turn("imap b", 1);
          served_before_other_key = served.size();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(most, kLimit);
    std::vector<int> in_order(kAskers);
    std::iota(in_order.begin(), in_order.end(), 0);
    EXPECT_EQ(served, in_order);
    EXPECT_EQ(served_before_other_key, kLimit) << "the other key waits for none of the first key's turns";

    // A holder that never lets go and a waiter behind it, both freed with the context.
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          io,
          [&io, held]() -> asio::awaitable<void> {
            const ConversationTurn turn = co_await take_turn("imap a", 1);
            asio::steady_timer forever(io, std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
            ADD_FAILURE() << "the turn was passed on while held";
          },
          asio::detached);
    }
    held.reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(watch.expired());
}

// Thousands of hand-overs with random fetch and store times: every one ends,
// the store runs apart from the conversation, and the conversation resumes
// on its own thread each time with both results.
TEST(Runtime, AHandOverToThePoolResumesTheConversationOnItsOwnThreadEveryTime) {
  constexpr int kPasses = 4000;
  Runtime runtime(4);
  struct Outcome {
    int passes = 0;
    int resumed_elsewhere = 0;
    int stored_on_the_conversation = 0;
    int wrong_results = 0;
  };
  std::promise<Outcome> finished;
  runtime.co_spawn<Outcome>(
      [&runtime]() -> asio::awaitable<Outcome> {
        const asio::any_io_executor pool = runtime.executor();
        co_return co_await on_own_thread<Outcome>([pool]() -> asio::awaitable<Outcome> {
          Outcome outcome;
          const auto own = std::this_thread::get_id();
          std::minstd_rand random(7);
          std::uniform_int_distribution<int> micros(0, 60);
          for (int pass = 0; pass < kPasses; ++pass) {
            const auto fetch_time = std::chrono::microseconds(micros(random));
            const auto store_time = std::chrono::microseconds(micros(random));
            auto fetch = [fetch_time, pass]() -> asio::awaitable<int> {
              asio::steady_timer network(co_await asio::this_coro::executor, fetch_time);
              co_await network.async_wait(asio::use_awaitable);
              co_return pass;
            };
            auto [fetched, stored] = co_await alongside<int, int>(fetch(), pool, [store_time, pass, own, &outcome] {
              if (std::this_thread::get_id() == own) ++outcome.stored_on_the_conversation;
              const auto until = std::chrono::steady_clock::now() + store_time;
              while (std::chrono::steady_clock::now() < until) {
              }
              return pass - 1;
            });
            if (std::this_thread::get_id() != own) ++outcome.resumed_elsewhere;
            if (fetched != pass || stored != pass - 1) ++outcome.wrong_results;
            ++outcome.passes;
          }
          co_return outcome;
        });
      },
      [&finished](Outcome outcome) { finished.set_value(outcome); });
  auto done = finished.get_future();
  ASSERT_EQ(done.wait_for(larkspine::testing::scaled_wait(std::chrono::seconds(120))), std::future_status::ready)
      << "a hand-over never ended";
  const Outcome outcome = done.get();
  EXPECT_EQ(outcome.passes, kPasses);
  EXPECT_EQ(outcome.resumed_elsewhere, 0);
  EXPECT_EQ(outcome.stored_on_the_conversation, 0);
  EXPECT_EQ(outcome.wrong_results, 0);
}

TEST(Runtime, CoSpawnHandsTheResultToTheCallback) {
  Runtime runtime(2);
  std::promise<int> result;
  runtime.co_spawn<int>(
      []() -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        (void)executor;
        co_return 42;
      },
      [&](int value) { result.set_value(value); });
  EXPECT_EQ(result.get_future().get(), 42);
}

TEST(Runtime, StrandRunsItsWorkInOrder) {
  Runtime runtime(4);
  auto strand = runtime.make_strand();
  std::vector<int> seen;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    asio::post(strand, [&, i] {
      seen.push_back(i);
      if (i == 99) done.set_value();
    });
  }
  done.get_future().wait();
  std::vector<int> expected(100);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace larkspine::mail::desktop
