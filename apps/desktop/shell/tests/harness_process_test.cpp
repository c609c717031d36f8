// The application as a process: one instance per data directory, no core
// file, and prompt answers to malformed invocations, through the real
// harness in JSON-lines mode on the private session bus.

#include "e2e_support.hpp"

#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>

namespace larkspine::mail::desktop::testing {
namespace {

namespace fs = std::filesystem;

const Env kInfoLog = {{"LARKSPINE_LOG", "larkspine_mail_desktop=info"}};

TEST(HarnessProcess, ASecondLaunchRaisesTheFirstWindowAndEnds) {
  if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  TempDir dir;
  StdioHarness first(dir.path() / "data", kInfoLog);
  ASSERT_TRUE(first.call("settings_get").contains("ok"));

  StdioHarness second(dir.path() / "data");
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(second.child().out().find("setup.ready"), std::string::npos) << second.child().out();

  // The first one goes on, and was asked to show its window.
  EXPECT_TRUE(first.call("settings_get").contains("ok"));
  EXPECT_EQ(first.finish(), 0);
  EXPECT_NE(first.child().out().find("shell.raised_by_second_launch"), std::string::npos) << first.child().out();
}

TEST(HarnessProcess, WithoutTheSessionBusTheDataDirectoryLockRefusesASecondInstance) {
  if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  TempDir dir;
  StdioHarness first(dir.path() / "data");
  ASSERT_TRUE(first.call("settings_get").contains("ok"));

  // No bus, so no single-instance hand-over: the engine's lock refuses it
  // before the keychain or the database is touched.
  StdioHarness second(dir.path() / "data",
                      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}});
  EXPECT_EQ(second.finish(), 101);
  EXPECT_NE(second.child().err().find("Failed to setup app: error encountered during setup hook: [StorageFailure] "
                                      "Quillpost is already open with this data folder."),
            std::string::npos)
      << second.child().err();

  const json::Json settings = {{"settings", {{"sync_interval_secs", 600}}}};
  EXPECT_TRUE(first.call("settings_set", settings).contains("ok"));
  EXPECT_EQ(first.finish(), 0);

  // Free again once the first has ended; what it stored is there.
  StdioHarness third(dir.path() / "data");
  EXPECT_EQ(third.call("settings_get")["ok"]["sync_interval_secs"], 600);
  EXPECT_EQ(third.finish(), 0);
}

TEST(HarnessProcess, AnAbortWritesNoCoreFile) {
  if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  const std::string pattern(std::istreambuf_iterator<char>(pattern_file), {});
  if (pattern.empty() || pattern.front() == '|' || pattern.front() == '/') {
    GTEST_SKIP() << "core files are not written to the working directory here: " << pattern;
  }
  TempDir dir;
  const fs::path cwd = dir.path() / "cwd";
  fs::create_directories(cwd);
  // The core limit raised, as a user's shell may have it; the working
  // directory is where the kernel would write the core file.
  const std::string script = "cd '" + cwd.string() + "' && ulimit -c 65536 && exec '" + harness_path().string() +
                             "' --data-dir='" + (dir.path() / "data").string() + "' --stdio";
  Child harness = Child::spawn({"/bin/sh", "-c", script}, {{"DISPLAY", test_display()}});
  harness.write_line(R"({"cmd":"settings_get"})");
  std::optional<std::string> line;
  while ((line = harness.read_line(std::chrono::seconds(60))) && !line->starts_with("{\"ok\":")) {
  }
  ASSERT_TRUE(line.has_value()) << "the harness never answered";
  ASSERT_EQ(::kill(harness.pid(), SIGABRT), 0);
  EXPECT_EQ(harness.wait(std::chrono::seconds(60)), -1);
  for (const auto& entry : fs::directory_iterator(cwd)) {
    ADD_FAILURE() << "left behind: " << entry.path().filename() << " (" << fs::file_size(entry.path()) << " bytes)";
  }
}

TEST(HarnessProcess, MalformedInvocationsAreAnsweredAtOnce) {
  if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  TempDir dir;
  StdioHarness harness(dir.path() / "data");
  struct Row {
    const char* cmd;
    json::Json args;
    std::string error;
  };
  const Row rows[] = {
      // The page always names the panel's options; without them a panel
      // opened that nobody had asked for, and the call waited on it.
      {"dialog.open", json::Json::object(),
       "invalid args `options` for command `dialog.open`: command dialog.open missing required key options"},
      {"dialog.save",
       {{"options", "report.pdf"}},
       "invalid args `options` for command `dialog.save`: invalid type: string, expected an object"},
  };
  for (const auto& row : rows) {
    const auto answer = harness.call(row.cmd, row.args);
    EXPECT_EQ(answer, (json::Json{{"error", row.error}})) << row.cmd;
  }
  // Reading an object costs the square of its members; 100,000 unknown keys
  // held the main thread for more than a minute. Written as text: building
  // it as an ordered object here would cost the same.
  std::string settings = R"({"cmd":"settings_set","args":{"settings":{)";
  for (int i = 0; i < 100'000; ++i) settings += (i == 0 ? "" : ",") + ("\"unknown_" + std::to_string(i) + "\":1");
  harness.child().write_line(settings + "}}}");
  std::optional<std::string> line;
  while ((line = harness.child().read_line(std::chrono::seconds(120))) && !line->starts_with("{\"error\":")) {
  }
  EXPECT_EQ(line, R"({"error":"invalid invocation: invalid JSON: an object with more than 256 members"})");
  // Nothing changed, and the app still answers.
  EXPECT_EQ(harness.call("settings_get")["ok"]["sync_interval_secs"], 300);
  EXPECT_EQ(harness.finish(), 0);
}

TEST(HarnessProcess, ComposeReadsOnlyPickedFilesUnlessTheTestAllowsAnyPath) {
  if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  TempDir dir;
  const fs::path file = dir.path() / "notes.txt";
  std::ofstream(file) << "never picked";
  // The path check comes before the account: a made-up id shows which step answered.
  const json::Json draft = {{"compose",
                             {{"account_id", "not-an-account"},
                              {"to", ""},
                              {"subject", "s"},
                              {"body_text", "b"},
                              {"attachment_paths", {file.string()}}}}};
  {
    StdioHarness harness(dir.path() / "data");
    const auto refused = harness.call("message_save_draft", draft);
    EXPECT_EQ(refused["error"]["diagnostic"], "compose.attachment_not_picked") << refused.dump();
    EXPECT_EQ(refused["error"]["code"], "PolicyViolation");
    EXPECT_EQ(harness.finish(), 0);
  }
  StdioHarness allowing(dir.path() / "data", {}, {"--allow-any-local-path-for-testing"});
  const auto passed = allowing.call("message_save_draft", draft);
  EXPECT_EQ(passed["error"]["diagnostic"], "accounts.bad_id") << passed.dump();
  EXPECT_EQ(allowing.finish(), 0);
}

}  // namespace
}  // namespace larkspine::mail::desktop::testing
