// The real application start-up and window, run under a private gnome-keyring
// and X server: the harness in JSON-lines mode, and driven by WebKitWebDriver.

#include "e2e_support.hpp"

#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <support/text_match.hpp>
#include <thread>

namespace larkspine::mail::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keyring service under which the tests find and plant the database master key, entry
// "db:master".
constexpr const char* kService = "com.larkspine.mail";

std::string file_bytes(const fs::path& path) {
  // Binary mode and raw iterators keep the content exact for the before-and-after comparison of
  // the database; a missing file reads as empty.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from this function alone, so a derived SetUp has to ask IsSkipped before it
    // goes on.
    if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  }
  TempDir dir_;
};

TEST_F(EndToEnd, FirstStartCreatesTheMasterKeyAndDatabaseOnly) {
  StdioHarness harness(dir_.path() / "data");
  // An answer to this call shows that start-up has finished, so the files and the key can be
  // examined once the process has ended.
  const auto settings = harness.call("settings_get");
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  EXPECT_EQ(settings["ok"]["sync_interval_secs"], 300);
  EXPECT_EQ(harness.finish(), 0);

  const auto key = secret_tool_lookup(kService, "db:master");
  ASSERT_TRUE(key.has_value());
  // 64 hexadecimal digits spell a 32-byte key.
  EXPECT_TRUE(is_lower_hex(*key, 64)) << *key;
  const fs::path data = dir_.path() / "data";
  EXPECT_TRUE(fs::exists(data / "mail.db"));
  // Reading the settings must not write them: these files are still absent after a start that
  // changed nothing.
  for (const char* name : {"applock.json", "pgp.json", "settings.json"}) EXPECT_FALSE(fs::exists(data / name)) << name;
  // The mask leaves just the read, write and execute bits, so the comparison demands exactly 0700
  // and ignores special bits such as set-group-ID.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(EndToEnd, ApplicationStartsInTheUsersDataDirectory) {
  // The installed program itself: no options, data under $XDG_DATA_HOME.
  const fs::path app = harness_path().parent_path() / "larkspine-mail";
  const fs::path data = dir_.path() / "xdg" / "com.quillpost.app";
  // The log level has to be info, because the loop below waits for "setup.ready", which is not
  // written without a filter.
  Child child = Child::spawn({app.string()}, {{"DISPLAY", test_display()}, {"XDG_DATA_HOME", (dir_.path() / "xdg").string()},
                                              {"LARKSPINE_LOG", "larkspine_mail_desktop=info"}});
  std::optional<std::string> line;
  // Ends at the wanted line or when read_line has nothing more to give; in the second case line is
  // empty and the assertion prints the program's error output.
  while ((line = child.read_line(120s)) && line->find("setup.ready") == std::string::npos) {
  }
  ASSERT_TRUE(line.has_value()) << child.err();
  EXPECT_TRUE(fs::exists(data / "mail.db"));
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  ::kill(-child.pid(), SIGTERM);
  // The negative process id in the kill above addresses the process group, so helper processes
  // started by the program are signalled with it.
  child.wait(5s);
}

TEST_F(EndToEnd, FailedConfigurationExitsBeforeAnyWindow) {
  Child child = Child::spawn({harness_path().string(), "--data-dir=" + (dir_.path() / "data").string(), "--fail-config"},
                             {{"DISPLAY", test_display()}});
  // The same exit status that failures inside the set-up hook give; the error text tells the two
  // apart.
  EXPECT_EQ(child.wait(60s), 101);
  EXPECT_NE(child.err().find("the generated configuration failed during creation"), std::string::npos) << child.err();
  EXPECT_FALSE(fs::exists(dir_.path() / "data")) << "the start-up hook never ran";
  // Holds just when the keyring had no such entry before, so this test needs a keyring in which no
  // earlier start has left its key.
  EXPECT_FALSE(secret_tool_lookup(kService, "db:master").has_value());
}

TEST_F(EndToEnd, StartupFailuresEndTheProcessWithTheSetupText) {
  const std::string prefix = "Failed to setup app: error encountered during setup hook: ";
  {
    // Two characters short of the 64 that a valid key has.
    ASSERT_TRUE(secret_tool_store(kService, "db:master", std::string(62, 'a')));
    StdioHarness harness(dir_.path() / "short");
    EXPECT_EQ(harness.finish(), 101);
    EXPECT_NE(harness.child().err().find(prefix +
                                         "[StorageFailure] The stored database key has the wrong length. "
                                         "Nothing was changed."),
              std::string::npos)
        << harness.child().err();
    // The user reads a sentence, while the log carries a fixed event name; both are checked, each
    // in its own output stream.
    EXPECT_NE(harness.child().out().find("credentials.db_master_wrong_length"), std::string::npos);
    // The bad key has to stay as it was, as the message promises; replacing it would cut off a
    // database written under it.
    EXPECT_EQ(secret_tool_lookup(kService, "db:master"), std::string(62, 'a'));
  }
  // A key of the right length lets start-up get past the key check, so the next case fails at the
  // lock file instead.
  ASSERT_TRUE(secret_tool_store(kService, "db:master", std::string(64, 'a')));
  {
    const fs::path data = dir_.path() / "applock";
    fs::create_directories(data);
    write_text_file(data / "applock.json", "not json");
    StdioHarness harness(data);
    EXPECT_EQ(harness.finish(), 101);
    // The sentence for the user does not say which file was bad; the event name checked below
    // does.
    EXPECT_NE(harness.child().err().find(prefix + "[StorageFailure] Local storage could not be read or written."),
              std::string::npos)
        << harness.child().err();
    EXPECT_NE(harness.child().out().find("applock.parse_failed"), std::string::npos);
  }
  {
    // A database written under another master key is left untouched.
    const fs::path data = dir_.path() / "db";
    {
      // The inner scope ends the first process before the bytes are read, so nothing is still
      // writing to the database.
      StdioHarness first(data);
      ASSERT_TRUE(first.call("settings_get").contains("ok"));
      EXPECT_EQ(first.finish(), 0);
    }
    const std::string before = file_bytes(data / "mail.db");
    // This key has a valid length but differs from the one the database was written under, so the
    // failure comes from opening the database and not from the length check.
    ASSERT_TRUE(secret_tool_store(kService, "db:master", std::string(64, 'b')));
    StdioHarness harness(data);
    EXPECT_EQ(harness.finish(), 101);
    EXPECT_NE(harness.child().err().find(prefix + "[StorageFailure] The local mail database would not open."),
              std::string::npos)
        << harness.child().err();
    // Compares the whole file, so a start that recreated or rewrote the database after failing to
    // open it would be noticed.
    EXPECT_EQ(file_bytes(data / "mail.db"), before);
  }
}

TEST_F(EndToEnd, LogFilterComesFromTheEnvironment) {
  struct Row {
    const char* filter;  // null: unset
    bool info_written;
  };
  // With no filter the info event stays out of the log. In the last row the malformed first
  // directive is passed over and the valid one after it still applies.
  const Row rows[] = {{nullptr, false}, {"info", true}, {"no=such=level,larkspine_mail_desktop=info", true}};
  for (const auto& row : rows) {
    // A name with a leading minus takes the variable out of the child's environment, so a value
    // set in the shell that runs the tests cannot leak into the unset row.
    Env env = {{row.filter ? "LARKSPINE_LOG" : "-LARKSPINE_LOG", row.filter ? row.filter : ""}};
    StdioHarness harness(dir_.path() / "data", env);
    ASSERT_TRUE(harness.call("settings_get").contains("ok"));
    EXPECT_EQ(harness.finish(), 0);
    // "setup.ready" is an info-level event written on each successful start, which makes it a fair
    // probe for the level in force. The rows share one data directory, so later rows start on
    // existing data.
    EXPECT_EQ(harness.child().out().find("setup.ready") != std::string::npos, row.info_written)
        << (row.filter ? row.filter : "(unset)");
  }
}

TEST_F(EndToEnd, NotificationsReachTheDesktopServiceOrAreLogged) {
  {
    // No service on the bus: logged, and the application goes on.
    StdioHarness harness(dir_.path() / "data", {{"LARKSPINE_LOG", "warn"}});
    // The call answers with success before the desktop service has been reached; a failure to post
    // shows up in the log alone.
    EXPECT_EQ(harness.call("notification.notify", {{"title", "New mail"}, {"body", "Open Quillpost to read it."}}),
              json::Json::parse(R"({"ok":null})"));
    // The failure arrives asynchronously; the application keeps answering meanwhile.
    EXPECT_TRUE(harness.call("settings_get").contains("ok"));
    // The line may have been read already while the calls above waited for their answers, so the
    // collected output is searched before more is awaited.
    bool logged = harness.child().out().find("notification.post_failed") != std::string::npos;
    while (!logged) {
      auto line = harness.child().read_line(60s);
      if (!line) break;
      logged = line->find("notification.post_failed") != std::string::npos;
    }
    EXPECT_TRUE(logged) << harness.child().out();
    EXPECT_EQ(harness.finish(), 0);
  }
  const fs::path log = dir_.path() / "notifications.jsonl";
  Child service = Child::spawn(
      {"/usr/bin/python3", std::string(LARKSPINE_TEST_DATA_DIR) + "/shell/fake_notifications.py", log.string()}, {});
  // The fake service has to announce itself first; a notification sent earlier could find no
  // service on the bus.
  ASSERT_EQ(service.read_line(60s), "ready") << service.err();
  StdioHarness harness(dir_.path() / "data");
  harness.call("notification.notify", {{"title", "3 new messages"}, {"body", "For ada@example.org"}});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // A trailing newline marks a completely written record; the file existing is not enough, since
  // it could be read half-written.
  while (!(fs::exists(log) && read_text_file(log).ends_with("\n")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(harness.finish(), 0);
  ::kill(service.pid(), SIGTERM);
  // Comparing the whole file also shows that exactly one notification arrived, under the product's
  // name.
  EXPECT_EQ(read_text_file(log), R"({"app": "Quillpost", "summary": "3 new messages", "body": "For ada@example.org"})"
                                 "\n");
}

class WindowTest : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    // Without this check a window would be started even though the base has just skipped the test
    // for want of a keyring.
    if (IsSkipped()) return;
    session_.emplace(dir_.path() / "data");
  }
  // Ends the session while the base's dir_, which holds its data, still exists.
  void TearDown() override { session_.reset(); }
  DriverSession& window() { return *session_; }

 private:
  std::optional<DriverSession> session_;
};

TEST_F(WindowTest, WindowAndEmbeddedPage) {
  EXPECT_EQ(window().command("GET", "/title"), "Larkspine Mail");
  EXPECT_EQ(window().command("GET", "/url"), "larkspine://app/index.html");
  const auto page = window().execute(
      "return [document.getElementById('product-name').textContent, window.innerWidth, window.innerHeight,"
      " document.documentElement.className, document.scripts[0].type,"
      " getComputedStyle(document.body).backgroundColor];");
  // The style sheet applies: the page is dark.
  EXPECT_EQ(page, json::Json::parse(R"J(["Larkspine Mail", 1220, 800, "dark", "module", "rgb(18, 21, 27)"])J"));

  // The minimum inner size holds when the window is asked to shrink.
  window().command("POST", "/window/rect", {{"width", 400}, {"height", 300}});
  // The request sets the window's outer size to 400 by 300, while the limits of 960 by 620 are
  // checked against the page's inner size.
  const auto shrunk = window().execute("return [window.innerWidth, window.innerHeight];");
  EXPECT_GE(shrunk[0].get<int>(), 960);
  EXPECT_GE(shrunk[1].get<int>(), 620);
}

TEST_F(WindowTest, AssetSchemeServesOnlyTheEmbeddedFiles) {
  // The page's own policy keeps fetch() away from the scheme, so load style sheets instead.
  const auto answer = window().execute_async(
      "const done = arguments[arguments.length - 1];"
      "const load = href => new Promise(resolve => { const l = document.createElement('link');"
      " l.rel = 'stylesheet'; l.crossOrigin = 'anonymous'; l.href = href; l.onload = () => resolve('loaded');"
      " l.onerror = () => resolve('failed'); document.head.appendChild(l); });"
      "const own = document.querySelector('link[rel=stylesheet]').getAttribute('href');"
      "Promise.all([own, '/assets/missing.css', '/assets/index.css', '/index.html?x'].map(load))"
      ".then(r => done([own].concat(r)));");
  // The first entry is the page's own style sheet name and the load results follow in list order:
  // answer[1] belongs to that name, answer[2] to missing.css and answer[3] to index.css. The load
  // helper resolves on errors too, so one failed sheet does not cut the others short.
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  EXPECT_TRUE(is_hashed_asset(answer[0].get<std::string>(), "css")) << answer[0];
  EXPECT_EQ(answer[1], "loaded");
  EXPECT_EQ(answer[2], "failed");
  EXPECT_EQ(answer[3], "failed") << "only the hashed name is served";
}

TEST_F(WindowTest, RemoteImageIsBlockedWithoutARequest) {
  // A real listener is needed so that a request that did get out would connect and be seen; a
  // closed port would make the image fail for the wrong reason.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 4);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/pixel.png";

  // The image's error and the policy violation are separate events, so the answer is delayed by 50
  // ms to let the violation arrive. It stays null if the image failed for another reason.
  const auto outcome = window().execute_async(
      "const done = arguments[arguments.length - 1]; let violation = null;"
      "document.addEventListener('securitypolicyviolation', e => {"
      " violation = [e.violatedDirective, e.originalPolicy]; });"
      "const img = new Image(); img.onload = () => done(['loaded']);"
      "img.onerror = () => setTimeout(() => done(['blocked', violation]), 50);"
      "img.src = arguments[0]; document.body.appendChild(img);",
      json::Json::array({url}));
  ASSERT_EQ(outcome[0], "blocked") << outcome.dump();
  ASSERT_TRUE(outcome[1].is_array()) << "blocked by the policy, not by the network: " << outcome.dump();
  EXPECT_EQ(outcome[1][0], "img-src");
  const std::string policy = outcome[1][1];
  EXPECT_TRUE(policy.starts_with("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                                 "font-src 'self'; connect-src ipc: http://ipc.localhost"))
      << policy;
  const auto script_src = policy.find("; script-src 'self' ");
  ASSERT_NE(script_src, std::string::npos) << policy;
  // The searched text "; script-src 'self' " is 20 characters long, so adding 20 lands on the
  // first character of the hash source that follows it.
  EXPECT_TRUE(is_sha256_source(std::string_view(policy).substr(script_src + 20))) << policy;
  pollfd p{listener, POLLIN, 0};
  // Zero means that poll timed out after 300 ms with no connection waiting in the listen queue.
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "the image request reached the network";
  ::close(listener);
}

TEST_F(WindowTest, NavigationAwayIsRefused) {
  // The script returns at once, so the driver's command completes whatever becomes of the
  // navigation. The .invalid domain is reserved and does not resolve.
  window().execute("location.href = 'https://example.invalid/'; return null;");
  window().execute("window.open('file:///etc/passwd'); return null;");
  // A navigation could start a little later, so the address is sampled about every 100 ms for half
  // a second instead of once.
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(window().command("GET", "/url"), "larkspine://app/index.html");
    std::this_thread::sleep_for(100ms);
  }
  // A single handle shows that window.open produced no second window.
  EXPECT_EQ(window().command("GET", "/window/handles").size(), 1u);
}

TEST_F(WindowTest, InvokeRoundTrips) {
  EXPECT_EQ(window().invoke("settings_get")["ok"]["auto_lock_after_secs"], 900);
  // Both values lie outside their limits: 10 is raised to 30 and 1000 is lowered to 200, and the
  // reply shows the corrected values instead of an error.
  const auto set = window().invoke("settings_set", {{"settings", {{"sync_interval_secs", 10}, {"message_fetch_limit", 1000}}}});
  EXPECT_EQ(set["ok"]["sync_interval_secs"], 30);
  EXPECT_EQ(set["ok"]["message_fetch_limit"], 200);
  EXPECT_EQ(set["ok"]["new_mail_notifications"], true);
  // Reading back gives the same object as the reply, so the corrected values are the ones that
  // were kept.
  EXPECT_EQ(window().invoke("settings_get"), set);
  EXPECT_EQ(window().invoke("settings_set", {{"settings", {{"sync_interval_secs", "300"}}}})["error"],
            "invalid args `settings` for command `settings_set`: invalid type: string, expected u64");
  // A value of the wrong type is refused as a whole and leaves the earlier settings in place,
  // unlike a number out of range, which is corrected.
  EXPECT_EQ(window().invoke("settings_get"), set);

  EXPECT_EQ(window().invoke("accounts_list")["ok"], json::Json::array());
  EXPECT_EQ(window().invoke("provider_preset", {{"address", "a@nowhere.example"}})["ok"], nullptr);
  EXPECT_EQ(window().invoke("provider_preset", {{"address", "a@gmail.com"}})["ok"]["smtp_port"], 465);
  // Command names are matched with regard to case.
  EXPECT_EQ(window().invoke("settings_Get")["error"], "Command settings_Get not found");
  EXPECT_EQ(window().invoke("provider_preset")["error"],
            "invalid args `address` for command `provider_preset`: command provider_preset missing required key address");
  // The back end refuses the file scheme itself, so the check does not rest on the page's
  // filtering of links.
  EXPECT_EQ(window().invoke("opener.open_url", {{"url", "file:///etc/passwd"}})["error"], "Not allowed to open url");
}

TEST_F(WindowTest, OnlyTheShellsOwnScriptWorldReachesTheBackEnd) {
  const auto answer = window().execute_async(
      "const done = arguments[arguments.length - 1];"
      "const frame = document.createElement('iframe'); frame.srcdoc = '<p>mail</p>';"
      "frame.onload = () => { const w = frame.contentWindow;"
      " done([typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.larkspine),"
      " typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.larkspine),"
      " typeof w.__larkspine_ipc__, typeof window.__larkspine_ipc__.invoke]); };"
      "document.body.appendChild(frame);");
  // In order: the native message handler seen from the page, the same from the frame, the frame's
  // bridge object, and the page's invoke function. The srcdoc frame shares the page's origin, so
  // the probe can read its window directly.
  EXPECT_EQ(answer, json::Json::parse(R"(["undefined", "undefined", "undefined", "function"])"));
}

TEST_F(WindowTest, AppLockSequence) {
  // Asks the back end anew at each use, so the steps below check its present state and not a
  // stored copy.
  auto status = [&] { return window().invoke("applock_status")["ok"]; };
  EXPECT_EQ(status()["armed"], false);
  const auto armed = window().invoke("applock_arm", {{"pin", "135790"}});
  ASSERT_TRUE(armed.contains("ok") && armed["ok"].is_string()) << armed.dump();
  const std::string code = armed["ok"];
  // The code has 20 characters from an alphabet of 32 that leaves out I, L, O and U.
  EXPECT_TRUE(code.size() == 20 && only_chars(code, "0123456789ABCDEFGHJKMNPQRSTVWXYZ")) << code;
  EXPECT_EQ(status(), json::Json::parse(R"({"armed":true,"unlocked":true})"));

  EXPECT_EQ(window().invoke("applock_lock")["ok"], nullptr);
  EXPECT_EQ(status(), json::Json::parse(R"({"armed":true,"unlocked":false})"));
  // While locked the recovery code is withheld, as it would itself open the lock.
  EXPECT_EQ(window().invoke("applock_recovery_code")["error"]["code"], "VaultLocked");
  const auto wrong = window().invoke("applock_unlock", {{"factor", "pin"}, {"secret", "000000"}});
  EXPECT_EQ(wrong["error"]["code"], "VaultPassphraseInvalid");
  EXPECT_EQ(wrong["error"]["message"], "That did not open the lock.");
  EXPECT_EQ(window().invoke("applock_unlock", {{"factor", "pin"}, {"secret", "135790"}})["ok"], nullptr);
  // The same code as the one returned on arming: unlocking with the PIN does not issue a new one.
  EXPECT_EQ(window().invoke("applock_recovery_code")["ok"], code);

  // The recovery code opens the lock also typed in lower case with dashes.
  window().invoke("applock_lock");
  std::string typed;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // Dashes go in before positions 5, 10 and 15, which splits the 20 characters into four groups
    // of five, 23 characters in total.
    if (i != 0 && i % 5 == 0) typed += '-';
    // tolower is defined just for values of unsigned char and EOF, hence the cast before the call.
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
  }
  EXPECT_EQ(window().invoke("applock_unlock", {{"factor", "recovery"}, {"secret", typed}})["ok"], nullptr);
  EXPECT_EQ(status()["unlocked"], true);

  EXPECT_EQ(window().invoke("applock_disarm")["ok"], nullptr);
  EXPECT_EQ(status()["armed"], false);
  // With the lock disarmed there is no recovery code to show, and the answer is the same error as
  // while locked.
  EXPECT_EQ(window().invoke("applock_recovery_code")["error"]["code"], "VaultLocked");

  ASSERT_TRUE(window().invoke("applock_arm", {{"pin", "135790"}})["ok"].is_string());
  window().invoke("applock_lock");
  // Called while locked and without a PIN or recovery code: reset is the way out when both are
  // lost, and it leaves the lock disarmed.
  EXPECT_EQ(window().invoke("applock_reset")["ok"], json::Json::array());
  EXPECT_EQ(status()["armed"], false);
}

}  // namespace
}  // namespace larkspine::mail::desktop::testing
