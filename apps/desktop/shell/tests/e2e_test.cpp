// The real application start-up and window, run under a private gnome-keyring
// and X server: the harness in JSON-lines mode, and driven by WebKitWebDriver.

#include "e2e_pointer.hpp"
#include "e2e_support.hpp"

#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/store/accounts.hpp>
#include <larkspine/mail/store/db.hpp>

#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <support/text_match.hpp>
#include <stop_token>
#include <thread>
#include <vector>

namespace larkspine::mail::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kService = "com.larkspine.mail";

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  }
  TempDir dir_;
};

TEST_F(EndToEnd, FirstStartCreatesTheMasterKeyAndDatabaseOnly) {
  StdioHarness harness(dir_.path() / "data");
  const auto settings = harness.call("settings_get");
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  EXPECT_EQ(settings["ok"]["sync_interval_secs"], 300);
  EXPECT_EQ(harness.finish(), 0);

  const auto key = secret_tool_lookup(kService, "db:master");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(is_lower_hex(*key, 64)) << *key;
  const fs::path data = dir_.path() / "data";
  EXPECT_TRUE(fs::exists(data / "mail.db"));
  for (const char* name : {"applock.json", "pgp.json", "settings.json"}) EXPECT_FALSE(fs::exists(data / name)) << name;
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(EndToEnd, ApplicationStartsInTheUsersDataDirectory) {
  // The installed program itself: no options, data under $XDG_DATA_HOME.
  const fs::path app = harness_path().parent_path() / "larkspine-mail";
  const fs::path data = dir_.path() / "xdg" / "com.quillpost.app";
  Child child = Child::spawn({app.string()}, {{"DISPLAY", test_display()},
                                              {"XDG_DATA_HOME", (dir_.path() / "xdg").string()},
                                              {"LARKSPINE_LOG", "larkspine_mail_desktop=info"}});
  std::optional<std::string> line;
  while ((line = child.read_line(120s)) && line->find("setup.ready") == std::string::npos) {
  }
  ASSERT_TRUE(line.has_value()) << child.err();
  EXPECT_TRUE(fs::exists(data / "mail.db"));
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  ::kill(-child.pid(), SIGTERM);
  child.wait(5s);
}

TEST_F(EndToEnd, FailedConfigurationExitsBeforeAnyWindow) {
  Child child =
      Child::spawn({harness_path().string(), "--data-dir=" + (dir_.path() / "data").string(), "--fail-config"},
                   {{"DISPLAY", test_display()}});
  EXPECT_EQ(child.wait(60s), 101);
  EXPECT_NE(child.err().find("the generated configuration failed during creation"), std::string::npos) << child.err();
  EXPECT_FALSE(fs::exists(dir_.path() / "data")) << "the start-up hook never ran";
  EXPECT_FALSE(secret_tool_lookup(kService, "db:master").has_value());
}

TEST_F(EndToEnd, StartupFailuresEndTheProcessWithTheSetupText) {
  const std::string prefix = "Failed to setup app: error encountered during setup hook: ";
  {
    ASSERT_TRUE(secret_tool_store(kService, "db:master", std::string(62, 'a')));
    StdioHarness harness(dir_.path() / "short");
    EXPECT_EQ(harness.finish(), 101);
    EXPECT_NE(harness.child().err().find(prefix + "[StorageFailure] The stored database key has the wrong length. "
                                                  "Nothing was changed."),
              std::string::npos)
        << harness.child().err();
    EXPECT_NE(harness.child().out().find("credentials.db_master_wrong_length"), std::string::npos);
    EXPECT_EQ(secret_tool_lookup(kService, "db:master"), std::string(62, 'a'));
  }
  ASSERT_TRUE(secret_tool_store(kService, "db:master", std::string(64, 'a')));
  {
    const fs::path data = dir_.path() / "applock";
    fs::create_directories(data);
    write_text_file(data / "applock.json", "not json");
    StdioHarness harness(data);
    EXPECT_EQ(harness.finish(), 101);
    EXPECT_NE(harness.child().err().find(prefix + "[StorageFailure] Local storage could not be read or written."),
              std::string::npos)
        << harness.child().err();
    EXPECT_NE(harness.child().out().find("applock.parse_failed"), std::string::npos);
  }
  {
    // A database written under another master key is left untouched.
    const fs::path data = dir_.path() / "db";
    {
      StdioHarness first(data);
      ASSERT_TRUE(first.call("settings_get").contains("ok"));
      EXPECT_EQ(first.finish(), 0);
    }
    const std::string before = file_bytes(data / "mail.db");
    ASSERT_TRUE(secret_tool_store(kService, "db:master", std::string(64, 'b')));
    StdioHarness harness(data);
    EXPECT_EQ(harness.finish(), 101);
    EXPECT_NE(harness.child().err().find(prefix + "[StorageFailure] The local mail database would not open."),
              std::string::npos)
        << harness.child().err();
    EXPECT_EQ(file_bytes(data / "mail.db"), before);
  }
}

// A locked keyring: the unlock prompt dismissed, the window app exits with
// its own text on standard error and in the dialog (which the harness prints
// instead of showing); nothing is written. The prompt answered, it starts.
TEST_F(EndToEnd, ALockedKeyringThatStaysLockedEndsTheStartWithItsOwnText) {
  const fs::path data = dir_.path() / "data";
  {
    StdioHarness first(data);
    ASSERT_TRUE(first.call("settings_get").contains("ok"));
    EXPECT_EQ(first.finish(), 0);
  }
  const auto key = secret_tool_lookup(kService, "db:master");
  const std::string database = file_bytes(data / "mail.db");
  ASSERT_TRUE(lock_default_collection());
  const std::string text = "Your keyring is locked. Unlock it and start Quillpost again.";
  {
    ASSERT_TRUE(dismiss_next_prompt());
    StdioHarness harness(data);
    EXPECT_EQ(harness.finish(), 101);
    EXPECT_NE(harness.child().err().find("Failed to setup app: error encountered during setup hook: "
                                         "[StorageFailure] " +
                                         text),
              std::string::npos)
        << harness.child().err();
    EXPECT_NE(harness.child().err().find("startup dialog: " + text + "\n"), std::string::npos) << harness.child().err();
    EXPECT_NE(harness.child().out().find("credentials.keyring_locked"), std::string::npos);
    EXPECT_FALSE(prompt_answer_waiting());
  }
  EXPECT_EQ(file_bytes(data / "mail.db"), database);
  ASSERT_TRUE(answer_next_prompt_with(std::getenv("LARKSPINE_TEST_KEYRING_PASSWORD")));
  StdioHarness harness(data);
  ASSERT_TRUE(harness.call("settings_get").contains("ok"));
  EXPECT_EQ(harness.finish(), 0);
  EXPECT_EQ(secret_tool_lookup(kService, "db:master"), key);
}

TEST_F(EndToEnd, LogFilterComesFromTheEnvironment) {
  struct Row {
    const char* filter;  // null: unset
    bool info_written;
  };
  const Row rows[] = {{nullptr, false}, {"info", true}, {"no=such=level,larkspine_mail_desktop=info", true}};
  for (const auto& row : rows) {
    Env env = {{row.filter ? "LARKSPINE_LOG" : "-LARKSPINE_LOG", row.filter ? row.filter : ""}};
    StdioHarness harness(dir_.path() / "data", env);
    ASSERT_TRUE(harness.call("settings_get").contains("ok"));
    EXPECT_EQ(harness.finish(), 0);
    EXPECT_EQ(harness.child().out().find("setup.ready") != std::string::npos, row.info_written)
        << (row.filter ? row.filter : "(unset)");
  }
}

// The back end sets no rule on a PIN's length or characters: ten megabytes,
// a NUL inside or nothing at all arm the lock and open it again, byte for
// byte (the PIN cut short opens nothing), and the process lives on.
TEST_F(EndToEnd, AnyPinTextArmsAndOpensTheLock) {
  StdioHarness harness(dir_.path() / "data", {}, {"--fast-applock-kdf"});
  struct Row {
    const char* name;
    std::string pin;
    std::string cut_short;
  };
  const Row rows[] = {
      {"ten megabytes", std::string(10 << 20, '7'), std::string((10 << 20) - 1, '7')},
      {"a NUL inside",
       std::string("12\0"
                   "34",
                   5),
       "12"},
      {"empty", "", "0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto code = harness.call("applock_arm", {{"pin", row.pin}});
    ASSERT_TRUE(code.contains("ok") && code["ok"].is_string()) << code.dump().substr(0, 300);
    EXPECT_EQ(code["ok"].get<std::string>().size(), 20u);
    EXPECT_EQ(harness.call("applock_lock"), json::Json::parse(R"({"ok":null})"));
    EXPECT_EQ(harness.call("applock_unlock", {{"factor", "pin"}, {"secret", row.cut_short}})["error"]["code"],
              "VaultPassphraseInvalid");
    EXPECT_EQ(harness.call("applock_unlock", {{"factor", "pin"}, {"secret", row.pin}}),
              json::Json::parse(R"({"ok":null})"));
    EXPECT_EQ(harness.call("applock_disarm"), json::Json::parse(R"({"ok":null})"));
  }
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(EndToEnd, NotificationsReachTheDesktopServiceOrAreLogged) {
  {
    // No service on the bus: logged, and the application goes on.
    StdioHarness harness(dir_.path() / "data", {{"LARKSPINE_LOG", "warn"}});
    EXPECT_EQ(harness.call("notification.notify", {{"title", "New mail"}, {"body", "Open Quillpost to read it."}}),
              json::Json::parse(R"({"ok":null})"));
    // The failure arrives asynchronously; the application keeps answering meanwhile.
    EXPECT_TRUE(harness.call("settings_get").contains("ok"));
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
      {"/usr/bin/python3", std::string(LARKSPINE_TEST_DATA_DIR) + "/fake_notifications.py", log.string()}, {});
  ASSERT_EQ(service.read_line(60s), "ready") << service.err();
  StdioHarness harness(dir_.path() / "data");
  harness.call("notification.notify", {{"title", "3 new messages"}, {"body", "For ada@example.org"}});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(fs::exists(log) && read_text_file(log).ends_with("\n")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(harness.finish(), 0);
  ::kill(service.pid(), SIGTERM);
  EXPECT_EQ(read_text_file(log), R"({"app": "Quillpost", "summary": "3 new messages", "body": "For ada@example.org"})"
                                 "\n");
}

// A stored account, written with the store itself, so the window opens on the
// main layout without talking to a mail server.
void seed_account(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  fs::permissions(data_dir, fs::perms::owner_all);
  auto key = load_or_create_db_master_key(*Keychain::system());
  ASSERT_TRUE(key.has_value()) << key.error().message;
  auto db = store::open_database(data_dir, key->view());
  ASSERT_TRUE(db.has_value()) << db.error().message;
  store::LegacyAccountV1 account{"5b0c8e8e-2c59-4b8e-9d6e-6a1f3f7b2a10",
                                 "Ada",
                                 "ada@example.org",
                                 "127.0.0.1",
                                 1,
                                 TlsMode::PlaintextLocalhostOnly,
                                 "127.0.0.1",
                                 1,
                                 TlsMode::PlaintextLocalhostOnly,
                                 "ada"};
  auto added = store::insert_legacy_accounts(store::new_accounts_store(*db, key->view()), {account}, 1700000000);
  ASSERT_TRUE(added.has_value()) << added.error().message;
}

class WindowTest : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    if (with_account_) seed_account(dir_.path() / "data");
    fs::create_directories(dialogs());
    start();
  }
  void TearDown() override { session_.reset(); }
  DriverSession& window() { return *session_; }
  // Ends the application and starts it again on the same data directory.
  void restart() {
    session_.reset();
    start();
  }
  // Where the test's dialog plugin takes its answers from and logs its requests.
  fs::path dialogs() const { return dir_.path() / "dialogs"; }
  // The notices the window showed in place of the page, one JSON line each.
  fs::path notices() const { return dir_.path() / "notices.jsonl"; }
  std::vector<std::string> harness_args() const {
    return {"--dialog-answers-for-testing=" + dialogs().string(), "--notice-log-for-testing=" + notices().string()};
  }
  bool with_account_ = false;
  // The harness started by the test, the driver attached to it.
  bool attached_ = false;

 private:
  void start() {
    if (attached_) {
      session_.emplace(dir_.path() / "data", harness_args(), DriverSession::Attached{});
    } else {
      session_.emplace(dir_.path() / "data", harness_args());
    }
  }
  std::optional<DriverSession> session_;
};

class WindowWithAccountTest : public WindowTest {
 protected:
  WindowWithAccountTest() { with_account_ = true; }
};

TEST_F(WindowTest, WindowAndEmbeddedPage) {
  EXPECT_EQ(window().command("GET", "/title"), "Larkspine Mail");
  EXPECT_EQ(window().command("GET", "/url"), "larkspine://app/index.html");
  // With no account the page starts on the add-account form, filling the window.
  EXPECT_EQ(window().wait_for("document.querySelector('form h2') && document.querySelector('form h2').textContent"),
            "Add a mail account");
  window().screenshot("add-account");
  const auto page = window().execute(
      "return [window.innerWidth, window.innerHeight, document.documentElement.className, document.scripts[0].type,"
      " getComputedStyle(document.body).backgroundColor, document.querySelectorAll('header').length];");
  // The style sheet applies: the page is dark.
  EXPECT_EQ(page, json::Json::parse(R"J([1220, 800, "dark", "module", "rgb(18, 21, 27)", 0])J"));

  // The minimum inner size holds when the window is asked to shrink.
  window().command("POST", "/window/rect", {{"width", 400}, {"height", 300}});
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
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  EXPECT_TRUE(is_hashed_asset(answer[0].get<std::string>(), "css")) << answer[0];
  EXPECT_EQ(answer[1], "loaded");
  EXPECT_EQ(answer[2], "failed");
  EXPECT_EQ(answer[3], "failed") << "only the hashed name is served";
}

TEST_F(WindowTest, RemoteImageIsBlockedWithoutARequest) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 4);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/pixel.png";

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
  EXPECT_TRUE(
      policy.starts_with("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                         "font-src 'self'; connect-src ipc: http://ipc.localhost; "
                         "frame-src 'self' http: https: mailto: tel:"))
      << policy;
  const auto script_src = policy.find("; script-src 'self' ");
  ASSERT_NE(script_src, std::string::npos) << policy;
  EXPECT_TRUE(is_sha256_source(std::string_view(policy).substr(script_src + 20))) << policy;
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "the image request reached the network";
  ::close(listener);
}

TEST_F(WindowTest, NavigationAwayIsRefused) {
  window().execute("location.href = 'https://example.invalid/'; return null;");
  window().execute("window.open('file:///etc/passwd'); return null;");
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(window().command("GET", "/url"), "larkspine://app/index.html");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(window().command("GET", "/window/handles").size(), 1u);
}

TEST_F(WindowTest, InvokeRoundTrips) {
  EXPECT_EQ(window().invoke("settings_get")["ok"]["auto_lock_after_secs"], 900);
  const auto set =
      window().invoke("settings_set", {{"settings", {{"sync_interval_secs", 10}, {"message_fetch_limit", 1000}}}});
  EXPECT_EQ(set["ok"]["sync_interval_secs"], 30);
  EXPECT_EQ(set["ok"]["message_fetch_limit"], 200);
  EXPECT_EQ(set["ok"]["new_mail_notifications"], true);
  EXPECT_EQ(window().invoke("settings_get"), set);
  EXPECT_EQ(window().invoke("settings_set", {{"settings", {{"sync_interval_secs", "300"}}}})["error"],
            "invalid args `settings` for command `settings_set`: invalid type: string, expected u64");
  EXPECT_EQ(window().invoke("settings_get"), set);

  EXPECT_EQ(window().invoke("accounts_list")["ok"], json::Json::array());
  EXPECT_EQ(window().invoke("provider_preset", {{"address", "a@nowhere.example"}})["ok"], nullptr);
  EXPECT_EQ(window().invoke("provider_preset", {{"address", "a@gmail.com"}})["ok"]["smtp_port"], 465);
  EXPECT_EQ(window().invoke("settings_Get")["error"], "Command settings_Get not found");
  EXPECT_EQ(
      window().invoke("provider_preset")["error"],
      "invalid args `address` for command `provider_preset`: command provider_preset missing required key address");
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
  EXPECT_EQ(answer, json::Json::parse(R"(["undefined", "undefined", "undefined", "function"])"));
}

TEST_F(WindowTest, AppLockSequence) {
  auto status = [&] { return window().invoke("applock_status")["ok"]; };
  EXPECT_EQ(status()["armed"], false);
  const auto armed = window().invoke("applock_arm", {{"pin", "135790"}});
  ASSERT_TRUE(armed.contains("ok") && armed["ok"].is_string()) << armed.dump();
  const std::string code = armed["ok"];
  EXPECT_TRUE(code.size() == 20 && only_chars(code, "0123456789ABCDEFGHJKMNPQRSTVWXYZ")) << code;
  EXPECT_EQ(status(), json::Json::parse(R"({"armed":true,"unlocked":true})"));

  EXPECT_EQ(window().invoke("applock_lock")["ok"], nullptr);
  EXPECT_EQ(status(), json::Json::parse(R"({"armed":true,"unlocked":false})"));
  EXPECT_EQ(window().invoke("applock_recovery_code")["error"]["code"], "VaultLocked");
  const auto wrong = window().invoke("applock_unlock", {{"factor", "pin"}, {"secret", "000000"}});
  EXPECT_EQ(wrong["error"]["code"], "VaultPassphraseInvalid");
  EXPECT_EQ(wrong["error"]["message"], "That did not open the lock.");
  EXPECT_EQ(window().invoke("applock_unlock", {{"factor", "pin"}, {"secret", "135790"}})["ok"], nullptr);
  EXPECT_EQ(window().invoke("applock_recovery_code")["ok"], code);

  // The recovery code opens the lock also typed in lower case with dashes.
  window().invoke("applock_lock");
  std::string typed;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i != 0 && i % 5 == 0) typed += '-';
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
  }
  EXPECT_EQ(window().invoke("applock_unlock", {{"factor", "recovery"}, {"secret", typed}})["ok"], nullptr);
  EXPECT_EQ(status()["unlocked"], true);

  EXPECT_EQ(window().invoke("applock_disarm")["ok"], nullptr);
  EXPECT_EQ(status()["armed"], false);
  EXPECT_EQ(window().invoke("applock_recovery_code")["error"]["code"], "VaultLocked");

  ASSERT_TRUE(window().invoke("applock_arm", {{"pin", "135790"}})["ok"].is_string());
  window().invoke("applock_lock");
  EXPECT_EQ(window().invoke("applock_reset")["ok"], json::Json::array());
  EXPECT_EQ(status()["armed"], false);
}

// The page's alert, confirm and prompt boxes come up as the shell's own
// dialogs, titled with the product's name: Enter accepts (OK), Escape cancels.
TEST_F(WindowTest, PageDialogsAreTheShellsOwnAndAnswerAsThePageAsks) {
  RealScreen screen;
  RealKeyboard keys;
  ASSERT_TRUE(screen.ready() && keys.ready());
  struct Case {
    const char* call;
    bool enter;
    json::Json answer;
  };
  const Case cases[] = {
      {"prompt('Name?', 'Ada')", true, "Ada"},
      {"prompt('Name?', 'Ada')", false, nullptr},
      {"confirm('Sure?')", true, true},
      {"confirm('Sure?')", false, false},
      {"alert('Done.')", false, "undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + (c.enter ? " Enter" : " Escape"));
    window().execute("window.__answer = 'unanswered';"
                     "setTimeout(() => { const value = " + std::string(c.call) + ";"
                     " window.__answer = value === undefined ? 'undefined' : value; }, 0);"
                     "return null;");
    ASSERT_EQ(screen.dialog_title(30s), "Quillpost");
    ASSERT_TRUE(screen.focus_dialog());
    if (c.enter) {
      keys.press_enter();
    } else {
      keys.press_escape();
    }
    ASSERT_TRUE(screen.dialog_closes(30s));
    EXPECT_EQ(window().wait_for("window.__answer !== 'unanswered' && [window.__answer]", 30s),
              json::Json::array({c.answer}));
  }
}

TEST_F(WindowTest, AddAccountFormFillsFromThePreset) {
  const std::string address = window().element("input[type=email]");
  ASSERT_FALSE(address.empty());
  // The form starts in the address field.
  EXPECT_EQ(window().wait_for("document.activeElement === document.querySelector('input[type=email]')", 10s), true);
  window().click(window().button("Server settings"));
  window().type(address, "ada@gmail.com");
  const auto filled = window().wait_for(
      "(() => { const v = [...document.querySelectorAll('fieldset input')].map(i => i.value);"
      " return v[0] === 'imap.gmail.com' && v; })()");
  EXPECT_EQ(filled, json::Json::parse(R"(["imap.gmail.com", "993", "smtp.gmail.com", "465"])"));
  EXPECT_EQ(window().execute("return document.querySelector('[data-testid=preset-line]') !== null;"), true);
  window().screenshot("add-account-preset");

  // Adding is refused as text while the back end has no such command, or by the
  // connection test against a server that does not exist; the form stays.
  window().type(window().element("input[type=password]"), "app password");
  window().click(window().button("Connect account"));
  const auto refusal = window().wait_for(
      "document.querySelector('[role=alert]') && "
      "document.querySelector('[role=alert]').textContent",
      std::chrono::seconds(120));
  EXPECT_TRUE(refusal.is_string() && !refusal.get<std::string>().empty()) << refusal.dump();
  EXPECT_EQ(window().execute("return document.querySelector('input[type=email]').value;"), "ada@gmail.com");
}

TEST_F(WindowWithAccountTest, AppLockFromTheSettingsOpensByPinAndByRecoveryCode) {
  const auto open_lock_screen = [&] {
    window().click(window().button("Settings"));
    window().click(window().button("Lock now"));
    return window().wait_for(
        "document.querySelector('h1') && document.querySelector('h1').textContent === "
        "'Quillpost is locked'");
  };
  ASSERT_FALSE(window().button("Compose").empty());
  window().screenshot("main");

  // The accounts dialog asks through the page's confirm box, in this computer's
  // words; the shell shows it as its own dialog, titled with the product's name,
  // and Escape there answers "no".
  window().click(window().button("Accounts"));
  window().click(window().button("Remove ada@example.org"));
  EXPECT_EQ(window().command("GET", "/alert/text"),
            "Remove ada@example.org from this computer? Mail remains on the server.");
  RealScreen screen;
  RealKeyboard keys;
  ASSERT_TRUE(screen.ready() && keys.ready());
  EXPECT_EQ(screen.dialog_title(30s), "Quillpost");
  screen.picture("accounts-confirm");
  ASSERT_TRUE(screen.focus_dialog());
  keys.press_escape();
  EXPECT_TRUE(screen.dialog_closes(30s)) << "the confirmation stayed open";
  ASSERT_FALSE(window().button("Close").empty());
  window().screenshot("accounts-dialog");
  window().click(window().button("Close"));
  EXPECT_EQ(window().invoke("accounts_list")["ok"].size(), 1u);

  window().click(window().button("Settings"));
  window().click(window().button("Turn the app lock on"));
  window().screenshot("settings-arming");
  window().type(window().element("input[placeholder^='New PIN']"), "135790");
  window().type(window().element("input[placeholder='Repeat it']"), "135790");
  window().click(window().button("Set PIN"));
  const auto shown = window().wait_for(
      "document.querySelector('[data-testid=recovery-code]') && "
      "document.querySelector('[data-testid=recovery-code]').textContent",
      std::chrono::seconds(120));
  ASSERT_TRUE(shown.is_string()) << shown.dump();
  std::string code;
  for (char c : shown.get<std::string>()) {
    if (c != '-') code += c;
  }
  EXPECT_EQ(window().invoke("applock_recovery_code")["ok"], code);
  window().screenshot("settings-recovery-code");
  window().click(window().element("//label[normalize-space()='I have saved it']/input"));
  window().click(window().button("Done"));
  window().click(window().button("Close"));

  ASSERT_EQ(open_lock_screen(), true);
  EXPECT_EQ(window().invoke("applock_status")["ok"], json::Json::parse(R"({"armed":true,"unlocked":false})"));
  window().screenshot("lock-screen");
  window().type(window().element("input[placeholder=PIN]"), "000000");
  window().click(window().button("Unlock"));
  EXPECT_EQ(window().wait_for("document.querySelector('[role=alert]') && "
                              "document.querySelector('[role=alert]').textContent",
                              std::chrono::seconds(120)),
            "That did not open the lock.");
  window().screenshot("lock-screen-refused");
  window().click(window().button("I have lost both"));
  window().screenshot("lock-screen-reset");
  window().click(window().button("Cancel"));
  window().type(window().element("input[placeholder=PIN]"), "135790");
  window().click(window().button("Unlock"));
  ASSERT_FALSE(window().button("Compose", std::chrono::seconds(120)).empty());

  ASSERT_EQ(open_lock_screen(), true);
  window().click(window().button("Use recovery code"));
  std::string typed;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i != 0 && i % 5 == 0) typed += '-';
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
  }
  window().type(window().element("input[placeholder='Recovery code']"), typed);
  window().screenshot("lock-screen-recovery");
  window().click(window().button("Unlock"));
  ASSERT_FALSE(window().button("Compose", std::chrono::seconds(120)).empty());
  EXPECT_EQ(window().invoke("applock_status")["ok"], json::Json::parse(R"({"armed":true,"unlocked":true})"));
}

// The idle lock counts the longer of the page's monotonic and wall-clock time
// since activity. Right after a key press the page's wall clock steps two hours
// ahead, as it does across a sleep: the next check locks, long before the
// minute is over on the monotonic clock. Then, unlocked and active again, it
// steps back: the lock still comes once the minute is over.
TEST_F(WindowWithAccountTest, IdleLockCountsASleepAndNotAStepBack) {
  ASSERT_TRUE(window().invoke("applock_arm", {{"pin", "135790"}})["ok"].is_string());
  auto settings = window().invoke("settings_get")["ok"];
  ASSERT_TRUE(settings.is_object());
  settings["auto_lock_after_secs"] = 60;
  ASSERT_EQ(window().invoke("settings_set", {{"settings", settings}})["ok"]["auto_lock_after_secs"], 60);
  ASSERT_FALSE(window().button("Compose").empty());
  const std::string locked =
      "!!(document.querySelector('h1') && document.querySelector('h1').textContent === 'Quillpost is locked')";

  // Taken before the key press, so that the span measured here is never the shorter.
  auto active_at = std::chrono::steady_clock::now();
  window().execute(
      "window.dispatchEvent(new Event('keydown'));"
      "const wallClock = Date.now.bind(Date);"
      "window.__larkspine_clock_step = 7200000;"
      "Date.now = () => wallClock() + window.__larkspine_clock_step;"
      "return null;");
  ASSERT_EQ(window().wait_for(locked, 120s), true) << "a sleep of two hours never locked";
  EXPECT_LT(std::chrono::steady_clock::now() - active_at, 60s)
      << "a sleep of two hours locked only when the minute was over";
  EXPECT_EQ(window().invoke("applock_status")["ok"]["unlocked"], false);

  window().type(window().element("input[placeholder=PIN]"), "135790");
  window().click(window().button("Unlock"));
  ASSERT_FALSE(window().button("Compose", 120s).empty());
  active_at = std::chrono::steady_clock::now();
  window().execute(
      "window.dispatchEvent(new Event('keydown')); window.__larkspine_clock_step = -3600000; return null;");
  ASSERT_EQ(window().wait_for(locked, 120s), true) << "a step back held the lock off";
  EXPECT_GE(std::chrono::steady_clock::now() - active_at, 60s);
  EXPECT_EQ(window().invoke("applock_status")["ok"]["unlocked"], false);
}

// The keychain daemon held still (stopped) while a test waits on it, and let
// go again however the test ends.
class KeychainHeld {
 public:
  KeychainHeld() {
    const char* pid = std::getenv("LARKSPINE_TEST_KEYRING_PID");
    pid_ = pid != nullptr ? static_cast<pid_t>(std::atoi(pid)) : 0;
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~KeychainHeld() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  KeychainHeld(const KeychainHeld&) = delete;
  KeychainHeld& operator=(const KeychainHeld&) = delete;
  [[nodiscard]] bool holding() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// Setting the PIN, locking, unlocking and turning the lock off as a person
// does, round after round: real key presses through the toolkit (Enter
// submits each form), two busy processors and commands from the page all the
// while. In every other round the keychain holds the arm up, and the page
// falls silent, for longer than WebKit keeps its shared script context unused
// (ten seconds), as the real key derivation does on a slow or loaded machine:
// the arm and the commands queued behind it answer after WebKit has replaced
// that context. Every round must be answered by a living window.
class AppLockByKeysTest : public WindowWithAccountTest {
 protected:
  void TearDown() override {
    // The window's last words (a crash report) with the failure.
    if (HasFailure()) {
      for (const auto& entry : fs::directory_iterator(dir_.path())) {
        if (!entry.path().filename().string().starts_with("webdriver-")) continue;
        const std::string log = read_text_file(entry.path());
        std::fprintf(stderr, "--- end of %s\n%s\n", entry.path().filename().c_str(),
                     log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
      }
    }
    WindowWithAccountTest::TearDown();
  }

  // A real click into the first element matching `selector`, so that the
  // toolkit gives it the keyboard.
  void click_into(const std::string& selector) {
    ASSERT_FALSE(window().element(selector).empty()) << selector;
    const auto rect = window().command("GET", "/window/rect");
    const auto point = window().execute(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return [r.left + r.width / 2, r.top + r.height / 2];",
        json::Json::array({selector}));
    pointer_.move_to(rect["x"].get<int>() + static_cast<int>(point[0].get<double>()),
                     rect["y"].get<int>() + static_cast<int>(point[1].get<double>()));
    pointer_.click(1);
    ASSERT_TRUE(shows("document.activeElement === document.querySelector(" + json::Json(selector).dump() + ")"))
        << selector;
  }
  // A dead window keeps a wait going until its end: a minute is plenty for a
  // living one, a held keychain included.
  bool shows(const std::string& expression) { return window().wait_for(expression, std::chrono::seconds(60)) == true; }
  // Commands from the page every 20 ms while on: main-thread ones that queue
  // behind the app-lock command and task ones that run beside it.
  void page_load(bool on) {
    window().execute("window.__larkspine_load = arguments[0]; return null;", json::Json::array({on}));
  }

  RealPointer pointer_;
  RealKeyboard keys_;
};

TEST_F(AppLockByKeysTest, ArmLockUnlockAndDisarmByRealKeysUnderLoad) {
  ASSERT_TRUE(pointer_.ready() && keys_.ready());
  ASSERT_FALSE(window().button("Compose").empty());
  // Stopped and joined however the test ends.
  std::vector<std::jthread> burners;
  for (int i = 0; i < 2; ++i) {
    burners.emplace_back([](const std::stop_token& stop) {
      volatile std::uint64_t spin = 0;
      while (!stop.stop_requested()) spin = spin + 1;
    });
  }
  window().execute(
      "const ipc = window.__larkspine_ipc__; const quiet = () => {};"
      "window.__larkspine_load = false;"
      "setInterval(() => { if (!window.__larkspine_load) return;"
      " ipc.invoke('applock_status').catch(quiet); ipc.invoke('settings_get').catch(quiet);"
      " ipc.invoke('accounts_list').catch(quiet);"
      " ipc.invoke('provider_preset', {address: 'ada@example.org'}).catch(quiet);"
      " ipc.invoke('mailboxes_list', {accountId: '5b0c8e8e-2c59-4b8e-9d6e-6a1f3f7b2a10'}).catch(quiet);"
      "}, 20); return null;");

  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    const bool quiet = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (quiet ? ", the arm answered late" : ""));
    const std::string pin = "24680" + std::to_string(round);
    page_load(true);

    window().click(window().button("Settings"));
    window().click(window().button("Turn the app lock on"));
    click_into("input[placeholder^='New PIN']");
    keys_.type(pin);
    keys_.press_tab();
    keys_.type(pin);
    if (quiet) {
      const KeychainHeld held;
      ASSERT_TRUE(held.holding());
      keys_.press_enter();
      // The commands sent with the arm wait behind it; then the page falls silent.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      page_load(false);
      std::this_thread::sleep_for(std::chrono::seconds(12));
    } else {
      keys_.press_enter();
    }
    ASSERT_TRUE(shows("document.querySelector('[data-testid=recovery-code]') !== null"));
    window().click(window().element("//label[normalize-space()='I have saved it']/input"));
    window().click(window().button("Done"));

    window().click(window().button("Lock now"));
    ASSERT_TRUE(shows("document.activeElement === document.querySelector('input[placeholder=PIN]')"));
    keys_.type(pin);
    keys_.press_enter();
    ASSERT_FALSE(window().button("Compose", std::chrono::seconds(60)).empty());

    window().click(window().button("Settings"));
    window().click(window().button("Turn the app lock off"));
    ASSERT_FALSE(window().button("Turn the app lock on", std::chrono::seconds(60)).empty());
    window().click(window().button("Close"));
  }
  page_load(false);
  EXPECT_EQ(window().invoke("applock_status")["ok"], json::Json::parse(R"({"armed":false,"unlocked":true})"));
}

// ---- the page's process ending, and a start that waits on the keyring ----

// The notices logged so far, as {"text", "reload"} objects.
std::vector<nlohmann::json> notices_in(const fs::path& log) {
  std::vector<nlohmann::json> shown;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) shown.push_back(nlohmann::json::parse(line, nullptr, false));
  return shown;
}

// True once the window has shown the notice `text` (with a Reload button or not).
bool notice_shown(const fs::path& log, const std::string& text, bool reload, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const nlohmann::json wanted = {{"reload", reload}, {"text", text}};
  for (;;) {
    for (const auto& shown : notices_in(log)) {
      if (shown == wanted) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// True once the window runs a web process other than `ended`, with a new session on it.
bool page_process_back(DriverSession& window, const std::vector<pid_t>& ended) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const pid_t pid : window.web_processes()) {
      if (std::find(ended.begin(), ended.end(), pid) != ended.end()) continue;
      window.reconnect();
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Kills the window's web processes, as a driver fault does. WebKitWebDriver
// ends the session of a page whose process ended: with `back`, a new
// session is started once the window runs a new web process.
bool end_page_process(DriverSession& window, bool back = true) {
  const std::vector<pid_t> ended = window.web_processes();
  if (ended.empty()) return false;
  for (const pid_t pid : ended) ::kill(pid, SIGKILL);
  return !back || page_process_back(window, ended);
}

const char* const kLockScreenShown =
    "!!(document.querySelector('h1') && document.querySelector('h1').textContent === 'Quillpost is locked')";

class PageEndTest : public WindowTest {
 protected:
  PageEndTest() {
    with_account_ = true;
    attached_ = true;
  }
};

// The page's process ends: the window loads its page again by itself, which
// answers as after a start. With the app lock armed it opens on the lock
// screen, and the back end is locked too: here the arm was still waiting on
// the keychain when the page ended, and its answer to the page that is gone
// comes before the lock, in the order of the main thread.
TEST_F(PageEndTest, APageWhoseProcessEndsComesBackUnderTheAppLock) {
  ASSERT_FALSE(window().button("Compose").empty());
  ASSERT_TRUE(end_page_process(window()));
  ASSERT_FALSE(window().button("Compose", 60s).empty()) << "the page did not come back";
  EXPECT_EQ(window().invoke("settings_get")["ok"]["auto_lock_after_secs"], 900);

  // The arm's message must have reached the back end before the page ends;
  // on a loaded machine it may take longer, and the step is made again.
  json::Json status;
  for (const auto reach : {300ms, 1000ms, 3000ms}) {
    {
      const KeychainHeld held;
      ASSERT_TRUE(held.holding());
      window().execute("window.__larkspine_ipc__.invoke('applock_arm', {pin: '135790'}); return null;");
      std::this_thread::sleep_for(reach);
      ASSERT_TRUE(end_page_process(window()));
    }
    ASSERT_EQ(window().wait_for(std::string(kLockScreenShown) + " || !!document.querySelector('header')", 60s), true);
    status = window().invoke("applock_status")["ok"];
    if (status["armed"] == true) break;
  }
  EXPECT_EQ(status, json::Json::parse(R"({"armed":true,"unlocked":false})")) << "the page came back unlocked";
  ASSERT_EQ(window().wait_for(kLockScreenShown, 60s), true);
  window().screenshot("page-back-locked");
  window().type(window().element("input[placeholder=PIN]"), "135790");
  window().click(window().button("Unlock"));
  ASSERT_FALSE(window().button("Compose", 60s).empty());
  EXPECT_TRUE(notices_in(notices()).empty()) << "a page that came back needs no notice";
}

// A page whose process keeps ending is not loaded again without end: the
// window says so with a Reload button, which brings the page back.
TEST_F(PageEndTest, APageThatKeepsEndingIsOfferedAReload) {
  RealScreen screen;
  RealPointer pointer;
  RealKeyboard keys;
  ASSERT_TRUE(screen.ready() && pointer.ready() && keys.ready());
  ASSERT_FALSE(window().button("Compose").empty());
  const auto rect = window().command("GET", "/window/rect");
  ASSERT_TRUE(rect.is_object()) << rect.dump();
  for (int end = 1; end <= 2; ++end) {
    SCOPED_TRACE("end " + std::to_string(end));
    ASSERT_TRUE(end_page_process(window()));
    ASSERT_FALSE(window().button("Compose", 60s).empty());
  }
  const std::vector<pid_t> ended = window().web_processes();
  ASSERT_TRUE(end_page_process(window(), false));
  ASSERT_TRUE(notice_shown(notices(), "The window stopped working several times in a row.", true, 60s));
  screen.picture("page-gave-up");

  // The button has the window's keyboard; the pointer over the window gives the window the keyboard.
  pointer.move_to(rect["x"].get<int>() + 40, rect["y"].get<int>() + 40);
  keys.press_enter();
  ASSERT_TRUE(page_process_back(window(), ended)) << "Reload started no page";
  ASSERT_FALSE(window().button("Compose", 60s).empty()) << "Reload did not bring the page back";
  EXPECT_EQ(window().invoke("accounts_list")["ok"].size(), 1u);
  window().screenshot("page-reloaded");
}

// The keyring daemon stopped (it holds its bus name and answers nothing):
// the window says at once that the start waits for it, and the start goes
// on as soon as it answers again.
TEST_F(EndToEnd, AStartThatWaitsOnTheKeyringSaysSoUntilItAnswers) {
  const fs::path log = dir_.path() / "notices.jsonl";
  std::optional<KeychainHeld> held(std::in_place);
  ASSERT_TRUE(held->holding());
  DriverSession window(dir_.path() / "data", {"--notice-log-for-testing=" + log.string()});
  ASSERT_TRUE(notice_shown(log, "Waiting for your keyring…", false, 60s));
  RealScreen screen;
  screen.picture("keyring-waiting");
  held.reset();
  const std::string form_shown = "document.querySelector('form h2') && document.querySelector('form h2').textContent";
  ASSERT_EQ(window.wait_for(form_shown, 120s), "Add a mail account");
  EXPECT_EQ(window.invoke("settings_get")["ok"]["sync_interval_secs"], 300);
  window.screenshot("keyring-answered");
  EXPECT_EQ(notices_in(log).size(), 1u);
}

// The turn to create the database key held by another start: the window
// says that the start waits, then why it gave up (the wait shortened here
// from two minutes); with the turn given back in time, it starts.
TEST_F(EndToEnd, AStartWaitingForTheKeyCreationTurnSaysSoThenTellsTheOutcome) {
  RealScreen screen;
  const std::string gave_up =
      "Another Quillpost start is still setting up its keys. Let it finish or close it, then start Quillpost again.";
  {
    KeyCreationTurnHolder holder;
    ASSERT_TRUE(holder.holding() && holder.stop());
    const fs::path log = dir_.path() / "held.jsonl";
    StdioHarness harness(dir_.path() / "data", {},
                         {"--notice-log-for-testing=" + log.string(), "--key-creation-wait-for-testing=4"});
    ASSERT_TRUE(notice_shown(log, "Waiting for your keyring…", false, 60s));
    screen.picture("key-turn-waiting");
    EXPECT_EQ(harness.child().wait(120s), 101);
    EXPECT_NE(harness.child().err().find("startup dialog: " + gave_up + "\n"), std::string::npos)
        << harness.child().err();
    const auto shown = notices_in(log);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1], nlohmann::json({{"reload", false}, {"text", gave_up}}));
  }
  KeyCreationTurnHolder holder;
  ASSERT_TRUE(holder.holding());
  const fs::path log = dir_.path() / "given-back.jsonl";
  StdioHarness harness(dir_.path() / "data", {}, {"--notice-log-for-testing=" + log.string()});
  ASSERT_TRUE(notice_shown(log, "Waiting for your keyring…", false, 60s));
  ASSERT_TRUE(holder.end());
  EXPECT_TRUE(harness.call("settings_get").contains("ok"));
  EXPECT_EQ(harness.finish(), 0);
  EXPECT_TRUE(secret_tool_lookup(kService, "db:master").has_value());
}

// A JSON value compared without regard to key order (answers that passed through the page).
nlohmann::json unordered(const json::Json& value) { return nlohmann::json::parse(value.dump()); }

// The value of a page expression once it is true, as a test condition.
bool shows(DriverSession& window, const std::string& expression) { return window.wait_for(expression) == true; }

TEST_F(WindowWithAccountTest, SettingsRoundTripThroughARestart) {
  window().click(window().button("Settings"));
  window().click(window().element("//label[.//span[text()='Check for mail in the background']]/input"));
  window().click(window().element("//select[@id=//label[text()='How often']/@for]/option[@value='3600']"));
  window().click(window().element("//select[@id=//label[text()='Messages to load']/@for]/option[@value='200']"));
  window().click(window().element("//label[.//span[text()='Name the account in notifications']]/input"));
  ASSERT_TRUE(shows(window(), "document.querySelector('input[type=checkbox]:checked') !== null"));
  window().screenshot("settings");
  // Every change went out with all six settings; the last one stored is what the file holds.
  const json::Json expected = {{"background_sync_enabled", true}, {"sync_interval_secs", 3600},
                               {"new_mail_notifications", true},  {"show_account_in_notifications", false},
                               {"message_fetch_limit", 200},      {"auto_lock_after_secs", 900}};
  for (int attempt = 0; attempt < 100 && unordered(window().invoke("settings_get")["ok"]) != unordered(expected);
       ++attempt) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(unordered(window().invoke("settings_get")["ok"]), unordered(expected));

  restart();
  window().click(window().button("Settings"));
  window().element("//label[text()='How often']");
  const auto shown = window().execute(
      "const choice = name => document.getElementById([...document.querySelectorAll('label')]"
      " .find(l => l.textContent === name).htmlFor).value;"
      "const tick = name => [...document.querySelectorAll('label')]"
      " .find(l => l.textContent.startsWith(name)).querySelector('input').checked;"
      "return [tick('Tell me when new mail arrives'), tick('Name the account in notifications'),"
      " tick('Check for mail in the background'), choice('How often'), choice('Messages to load')];");
  EXPECT_EQ(shown, json::Json::parse(R"([true, false, true, "3600", "200"])"));
  EXPECT_EQ(json::Json::parse(read_text_file(dir_.path() / "data" / "settings.json")), expected);
}

// Runs a command and returns its standard output.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, read);
  ::pclose(pipe);
  return out;
}

// Importing shows the key's fingerprint to compare and leaves the fingerprint
// to verify empty: Verify takes only what the person enters, and a refusal
// reads in the command's own words.
TEST_F(WindowWithAccountTest, KeyImportShowsTheFingerprintAndVerifiesOnlyWhatIsEntered) {
  const fs::path home = dir_.path() / "gnupg";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  const std::string gpg = "gpg --homedir '" + home.string() + "' --batch --no-tty --quiet ";
  command_output(gpg + "--passphrase '' --quick-gen-key 'Bob <bob@example.net>' default default never 2>&1");
  const std::string armoured = command_output(gpg + "--armor --export bob@example.net");
  ASSERT_NE(armoured.find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos) << armoured;
  const std::string listing = command_output(gpg + "--with-colons --fingerprint bob@example.net");
  const auto fpr = listing.find("\nfpr:::::::::");
  ASSERT_NE(fpr, std::string::npos) << listing;
  const std::string fingerprint = listing.substr(fpr + 13, 40);

  window().click(window().button("Keys"));
  window().type(window().element("//label[span[text()='Contact email']]/input"), "bob@example.net");
  // Pasted rather than typed: typing drops the line breaks and takes half a minute.
  window().execute(
      "const area = document.querySelector('textarea');"
      "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, arguments[0]);"
      "area.dispatchEvent(new Event('input', { bubbles: true }));",
      json::Json::array({armoured}));
  ASSERT_EQ(window().execute("return document.querySelector('textarea').value;"), armoured);
  window().click(window().button("Import"));
  // The dialog's own notice: the message column behind it has status lines too.
  const auto notice = window().wait_for(
      "document.querySelector('[role=dialog] [role=status]') && "
      "document.querySelector('[role=dialog] [role=status]').textContent",
      std::chrono::seconds(60));
  ASSERT_TRUE(notice.is_string()) << notice.dump() << window().execute("return document.body.innerText;").dump();
  std::string shown = notice.get<std::string>();
  ASSERT_TRUE(shown.starts_with("Imported ")) << shown;
  std::string hex;
  for (char c : shown.substr(9)) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(hex, fingerprint);
  const std::string fingerprint_input = "//label[span[text()='Fingerprint']]/input";
  EXPECT_EQ(window().execute("return document.querySelector('input.font-mono').value;"), "");
  const auto verify_disabled = [&] {
    return window().execute(
        "return [...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent === 'Verify')"
        ".disabled;");
  };
  EXPECT_EQ(verify_disabled(), true) << "Verify offered for a fingerprint nobody entered";
  window().screenshot("keys-imported");

  // A shortened fingerprint is refused in the command's words.
  window().type(window().element(fingerprint_input), fingerprint.substr(24));
  window().click(window().button("Verify"));
  EXPECT_EQ(window().wait_for("(document.querySelector('[role=dialog] [role=alert]') || {}).textContent", 60s),
            "the fingerprint does not match the key on record");
  window().screenshot("keys-refused");

  // The one the contact gave, typed in groups, verifies the key.
  window().fill("[role=dialog] input.font-mono", 0, "");
  std::string grouped;
  for (std::size_t at = 0; at < fingerprint.size(); at += 4) grouped += fingerprint.substr(at, 4) + " ";
  window().type(window().element(fingerprint_input), grouped);
  window().click(window().button("Verify"));
  EXPECT_TRUE(shows(window(),
                    "document.querySelector('[role=dialog] [role=status]') && "
                    "document.querySelector('[role=dialog] [role=status]').textContent === 'Key verified'"));
  window().screenshot("keys-verified");
}

TEST_F(WindowWithAccountTest, ComposeAttachesThroughTheOpenPanelAndSends) {
  write_text_file(dialogs() / "dialog-answer.json",
                  R"(["/tmp/a/report.pdf", "/tmp/a/report.pdf", "/tmp/b/notes.txt"])");
  window().click(window().button("Compose"));
  window().type(window().element("//label[span[text()='To (comma-separated)']]/input"), "bob@example.net");
  window().type(window().element("//label[span[text()='Subject']]/input"), "Figures");
  window().type(window().element("textarea[aria-label=Message]"), "The figures are attached.");
  window().click(window().button("Attach files"));
  window().click(window().button("Attach files"));
  EXPECT_TRUE(shows(window(), "document.querySelectorAll('ul[aria-label=Attachments] li').length === 2"));
  EXPECT_EQ(window().execute("return [...document.querySelectorAll('ul[aria-label=Attachments] li')]"
                             ".map(li => li.textContent);"),
            json::Json::parse(R"(["report.pdf", "notes.txt"])"));
  const std::string requests = read_text_file(dialogs() / "dialog-requests.jsonl");
  EXPECT_EQ(requests, std::string(R"({"command":"dialog.open","options":{"multiple":true,"directory":false}})") + "\n" +
                          R"({"command":"dialog.open","options":{"multiple":true,"directory":false}})" + "\n");
  window().screenshot("compose");

  window().click(window().button("Send"));
  const auto outcome = window().wait_for(
      "(document.querySelector('[data-testid=send-report]') || document.querySelector('form [role=alert]') || {})"
      ".textContent",
      std::chrono::seconds(60));
  ASSERT_TRUE(outcome.is_string()) << outcome.dump();
  // The seeded account's servers do not exist: the send fails and the text stays.
  EXPECT_EQ(window().execute("return document.querySelector('textarea[aria-label=Message]').value;"),
            "The figures are attached.");
}

// At the default and the minimum window size the message body takes the
// height the fields leave, and "Attach files" stays in sight without scrolling.
TEST_F(WindowWithAccountTest, ComposeBodyTakesTheRoomLeftAndAttachStaysInSight) {
  window().click(window().button("Compose"));
  ASSERT_FALSE(window().element("textarea[aria-label=Message]").empty());
  const std::string measure =
      "const body = document.querySelector('textarea[aria-label=Message]');"
      "const attach = [...document.querySelectorAll('button')].find(b => b.textContent === 'Attach files');"
      "const fields = body.parentElement; const a = attach.getBoundingClientRect();"
      "const f = fields.getBoundingClientRect();"
      "const hit = document.elementFromPoint(a.left + a.width / 2, a.top + a.height / 2);"
      "return [innerWidth, innerHeight, Math.round(body.getBoundingClientRect().height),"
      " a.top >= f.top && a.bottom <= f.bottom && a.bottom <= innerHeight && attach.contains(hit),"
      " fields.scrollTop, fields.scrollHeight <= fields.clientHeight];";
  const auto check = [&](const std::string& size, int min_body) {
    std::this_thread::sleep_for(300ms);  // past the panel's slide-in and the resize
    const auto shown = window().execute(measure);
    ASSERT_TRUE(shown.is_array()) << shown.dump();
    EXPECT_GE(shown[2].get<int>(), min_body) << size << ": the body is squeezed: " << shown.dump();
    EXPECT_EQ(shown[3], true) << size << ": Attach files is out of sight: " << shown.dump();
    EXPECT_EQ(shown[4], 0) << size << ": " << shown.dump();
    EXPECT_EQ(shown[5], true) << size << ": the fields scroll: " << shown.dump();
  };
  check("default", 240);
  window().screenshot("compose-default-size");
  // The window's minimum inner size is 960 x 620.
  window().command("POST", "/window/rect", {{"width", 400}, {"height", 300}});
  check("minimum", 120);
  window().screenshot("compose-minimum-size");
}

}  // namespace
}  // namespace larkspine::mail::desktop::testing
