// The registry of the built commands: the shell's rejection texts, the gate
// and the bodies, against a temporary data directory and an in-memory keychain.

#include <larkspine/mail/desktop/commands/commands.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/testing/waits.hpp>

#include <support/fake_keychain.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using testing::FakeKeychain;
using testing::TempDir;

using testing::Answer;

// Fixture for commands run through an engine whose state lives in a temporary directory and a fake
// keychain. GoogleTest builds a new fixture for each test, so settings written by one test are not
// there in the next.
class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    auto state = state::build_app_state(dir_.path(), keychain_.keychain);
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // build is recorded here and the engine is left without managed state.
    EXPECT_TRUE(state.has_value());
    if (state) engine_.manage(*state);
  }

  // Dispatches one command and blocks until its answer arrives, also checking that it was answered
  // exactly once. When no answer comes, the failure is recorded and a default Answer is returned,
  // so the caller's own checks still run.
  Answer call(std::string_view cmd, json::Json args = json::Json::object()) {
    auto responder = testing::dispatch(engine_, cmd, std::move(args));
    auto answer = responder->wait();
    EXPECT_TRUE(answer.has_value()) << cmd;
    EXPECT_EQ(responder->count(), 1) << cmd;
    return answer.value_or(Answer{});
  }

  // Members are destroyed in reverse order, so the engine goes first, while the directory and
  // keychain its state was built from still exist.
  TempDir dir_;
  FakeKeychain keychain_;
  Engine engine_{testing::inline_ports()};
};

// The texts themselves are in the shell transcript; a rejected body never ran.
TEST_F(Dispatcher, RejectedSettingsChangeNothing) {
  // The interval is the string "300" rather than a number; the next call leaves out the settings
  // argument altogether.
  EXPECT_EQ(call("settings_set", {{"settings", {{"sync_interval_secs", "300"}}}}).kind, Answer::ErrorText);
  EXPECT_EQ(call("settings_set", json::Json::object()).kind, Answer::ErrorText);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "settings.json"));
}

TEST_F(Dispatcher, MissingStateIsTheShellsText) {
  // This engine never gets a manage() call, unlike the fixture's engine_.
  Engine bare(testing::inline_ports());
  for (const char* cmd : {"settings_get", "applock_arm"}) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    ASSERT_TRUE(commands::dispatch_command(bare, Invocation{cmd, {{"pin", "1"}}, responder}));
    const auto answer = responder->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, Answer::ErrorText);
    // Only the start of the text is compared, up to the command name in backticks; whatever
    // follows may vary.
    EXPECT_TRUE(answer->text.starts_with("state not managed for field `state` on command `" + std::string(cmd) + "`"));
  }
}

TEST_F(Dispatcher, SuggestedAttachmentNameIsOnePathComponent) {
  const auto answer = call("attachment_suggested_name", {{"name", "../../etc/passwd"}});
  ASSERT_EQ(answer.kind, Answer::Ok) << answer.text;
  const std::string name = answer.value().get<std::string>();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('/'), std::string::npos) << name;
  // An empty name has nothing to keep, so the fixed fallback "attachment" is expected.
  EXPECT_EQ(call("attachment_suggested_name", {{"name", ""}}).value(), "attachment");
}

// A main loop the test runs itself: nothing runs before pump().
class QueuedMainThread final : public MainThread {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  // Runs queued work on the calling thread until done() holds or the scaled 60 seconds pass.
  // done() is tested before each item, so work still queued once it holds stays unrun. Running out
  // of time is not reported, so callers must check their condition again afterwards.
  void pump_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(60));
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::function<void()> work;
      {
        // The lock covers only taking the item. Running it under the lock would deadlock as soon
        // as the work called post(), because std::mutex is not recursive.
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          work = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (work) {
        work();
      } else {
        // Nothing was queued; a short sleep lets a worker post its result without this loop
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// Arming derives its keys on a worker: the dispatcher returns at once, a later
// main-thread command is answered only after the arm, from the main loop.
TEST(MainThreadOrder, ArmKeepsItsPlaceWhileItsKeysAreDerivedOnAWorker) {
  TempDir dir;
  FakeKeychain keychain;
  auto main = std::make_shared<QueuedMainThread>();
  Engine engine(EnginePorts{.main_thread = main});
  engine.manage(*state::build_app_state(dir.path(), keychain.keychain));

  auto arm = testing::dispatch(engine, "applock_arm", {{"pin", "246810"}});
  auto status = testing::dispatch(engine, "applock_status");
  EXPECT_FALSE(status->answered());
  // Waits for the second command only, so finding the first one answered afterwards shows that it
  // was not overtaken.
  main->pump_until([&] { return status->answered(); });
  ASSERT_TRUE(arm->answered());
  EXPECT_EQ(arm->wait()->kind, Answer::Ok);
  // "armed":true shows that the status body saw the result of the arm, not the state before it.
  EXPECT_EQ(status->wait()->text, R"({"armed":true,"unlocked":true})");
}

// A body that throws on its worker is not answered, and the main-thread
// commands behind it still run.
std::expected<commands::Prepared, std::string> throwing_on_worker(commands::Args&) {
  // Preparing succeeds; the exception comes only when the returned body is run.
  return commands::Body([](commands::CommandContext&) -> Result<std::string> { throw std::runtime_error("broken"); });
}
std::expected<commands::Prepared, std::string> answering_null(commands::Args&) {
  return commands::Body([](commands::CommandContext&) -> Result<std::string> { return std::string("null"); });
}

TEST(MainThreadOrder, ABodyThatThrowsOnItsWorkerDoesNotHoldUpTheCommandsBehindIt) {
  TempDir dir;
  FakeKeychain keychain;
  auto main = std::make_shared<QueuedMainThread>();
  Engine engine(EnginePorts{.main_thread = main});
  engine.manage(*state::build_app_state(dir.path(), keychain.keychain));
  const commands::CommandSpec table[] = {
      {"throws", commands::Gate::Open, commands::Runs::MainOnWorker, throwing_on_worker},
      {"after", commands::Gate::Open, commands::Runs::Main, answering_null},
  };
  auto throws = std::make_shared<testing::RecordingResponder>();
  auto after = std::make_shared<testing::RecordingResponder>();
  ASSERT_TRUE(commands::dispatch_from_table(table, engine, Invocation{"throws", json::Json::object(), throws}));
  ASSERT_TRUE(commands::dispatch_from_table(table, engine, Invocation{"after", json::Json::object(), after}));
  // Waiting for the throwing command instead would use up the whole time limit, since it gets no
  // answer.
  main->pump_until([&] { return after->answered(); });
  ASSERT_TRUE(after->answered()) << "the main-thread order stopped at the body that threw";
  EXPECT_EQ(after->wait()->text, "null");
  EXPECT_FALSE(throws->answered());
}

}  // namespace
}  // namespace larkspine::mail::desktop
