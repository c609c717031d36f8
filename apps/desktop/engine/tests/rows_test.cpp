// The rows of the command table: a row binds a reader, a use case and an
// encoder; its form is read from the use case's type, the reader's error is
// the shell's text, and a use case giving nothing answers null.

#include <larkspine/mail/desktop/commands/commands.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>

#include <support/fake_keychain.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "commands/rows.hpp"
#include "engine_support.hpp"

namespace larkspine::mail::desktop::commands {
namespace {

struct Count {
  std::uint32_t n = 0;
};

std::expected<Count, std::string> read_count(Args& args) {
  auto n = args.u32("n");
  if (!n) return std::unexpected(n.error());
  return Count{*n};
}

std::string doubled_to_json(const std::uint32_t& value) { return std::to_string(value * 2); }

Result<std::uint32_t> plain_count(CommandContext&, Count input) { return input.n; }
asio::awaitable<Result<std::uint32_t>> awaited_count(CommandContext&, Count input) { co_return input.n; }
Result<void> plain_nothing(CommandContext&, Count) { return {}; }
asio::awaitable<Result<void>> awaited_failure(CommandContext&, Count) {
  co_return std::unexpected(with_message(new_mail_error(MailErrorKind::PolicyViolation), "refused"));
}

// The form a row may take follows the use case's type.
static_assert(!rows::UseCaseOf<plain_count>::awaits);
static_assert(rows::UseCaseOf<awaited_count>::awaits);
static_assert(rows::UseCaseType<int (*)(Count)>::is_use_case == false);
static_assert(std::same_as<rows::UseCaseOf<plain_nothing>::Output, void>);

constexpr std::array kRows = {
    main_thread<read_count, plain_count, doubled_to_json>("plain", Gate::Open),
    main_on_worker<read_count, plain_nothing>("worker_null", Gate::Open),
    task<read_count, awaited_count, doubled_to_json>("awaited", Gate::Open),
    task<read_count, awaited_failure>("awaited_failure", Gate::Open),
};

static_assert(kRows[0].runs == Runs::Main);
static_assert(kRows[1].runs == Runs::MainOnWorker);
static_assert(kRows[2].runs == Runs::Task);

class Rows : public ::testing::Test {
 protected:
  Rows() { engine_.manage(*state::build_app_state(dir_.path(), keychain_.keychain)); }

  testing::Answer call(std::string_view cmd, json::Json args) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    EXPECT_TRUE(dispatch_from_table(kRows, engine_, Invocation{std::string(cmd), std::move(args), responder}));
    auto answer = responder->wait();
    EXPECT_TRUE(answer.has_value()) << cmd;
    EXPECT_EQ(responder->count(), 1) << cmd;
    return answer.value_or(testing::Answer{});
  }

  testing::TempDir dir_;
  testing::FakeKeychain keychain_;
  Engine engine_{testing::inline_ports()};
};

TEST_F(Rows, EachFormRunsItsUseCaseAndAnswersThroughItsEncoder) {
  struct Case {
    std::string_view command;
    testing::Answer::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"plain", testing::Answer::Ok, "42"},
      {"worker_null", testing::Answer::Ok, "null"},
      {"awaited", testing::Answer::Ok, "42"},
  };
  for (const Case& c : cases) {
    const auto answer = call(c.command, {{"n", 21}});
    EXPECT_EQ(answer.kind, c.kind) << c.command;
    EXPECT_EQ(answer.text, c.text) << c.command;
  }
}

// Whatever the form, the row answers its reader's own error text for the
// command, naming the command and the key, and a use case's failure as the
// error object.
TEST_F(Rows, AReaderErrorIsTheShellsTextAndAFailureTheErrorObject) {
  for (const std::string_view command : {"plain", "worker_null", "awaited"}) {
    json::Json args = {{"n", "21"}};
    Args reader(command, args);
    const auto refused = read_count(reader);
    ASSERT_FALSE(refused.has_value());
    const auto answer = call(command, {{"n", "21"}});
    EXPECT_EQ(answer.kind, testing::Answer::ErrorText) << command;
    EXPECT_EQ(answer.text, refused.error()) << command;
    EXPECT_TRUE(answer.text.starts_with("invalid args `n` for command `" + std::string(command) + "`: "))
        << answer.text;
  }
  const auto failed = call("awaited_failure", {{"n", 1}});
  ASSERT_EQ(failed.kind, testing::Answer::ErrorValue);
  EXPECT_EQ(failed.value().at("code"), "PolicyViolation");
  EXPECT_EQ(failed.value().at("message"), "refused");
}

}  // namespace
}  // namespace larkspine::mail::desktop::commands
