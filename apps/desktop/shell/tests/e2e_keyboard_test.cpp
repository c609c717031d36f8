// The window as the keyboard and the pointer reach it, driven by
// WebKitWebDriver against the real back end, Dovecot, an aiosmtpd server and
// gnome-keyring: the page menu, input inside the message frame keeping the
// idle lock away, the message list and the dialogs by keyboard alone.

#include "e2e_pointer.hpp"
#include "e2e_support.hpp"

#include <larkspine/mail/policy/test_pki.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace larkspine::mail::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A long HTML message with a link, so that its frame scrolls.
std::string long_html_message() {
  std::string html = "<html><body><p><a href=\"https://example.org/agenda\">The agenda</a></p>";
  for (int i = 1; i <= 200; ++i) html += "<p>Paragraph " + std::to_string(i) + " of the long report.</p>";
  html += "</body></html>";
  return "From: Grace Hopper <grace@example.org>\r\nTo: alice@example.org\r\nSubject: Long report\r\n"
         "Date: Mon, 03 Mar 2025 09:00:00 +0000\r\nMessage-ID: <long@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/html; charset=utf-8\r\n\r\n" +
         html + "\r\n";
}

std::string plain_message(const std::string& subject, const std::string& id) {
  return "From: Ada Lovelace <ada@example.org>\r\nTo: alice@example.org\r\nSubject: " + subject +
         "\r\nDate: Tue, 04 Mar 2025 12:00:00 +0000\r\nMessage-ID: <" + id + "@example.org>\r\n\r\nHello.\r\n";
}

class KeyboardWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
    dovecot_.emplace(std::vector<imap::testing::DovecotUser>{{"alice", "correct horse"}},
                     imap::testing::DovecotOptions{.imap_capability = "", .lmtp = false, .rawlog = false});
    ASSERT_TRUE(dovecot_->running()) << dovecot_->error();
    // UIDs 1 to 3; the list shows them newest first: 3, 2, 1.
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", long_html_message(), "S"));
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", plain_message("Second note", "n2"), "S"));
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", plain_message("Third note", "n3"), "S"));
    smtp_.emplace("plain", pki_.issue({}));
    window_.emplace(dir_.path() / "data",
                    std::vector<std::string>{"--context-menu-log-for-testing=" + menu_log().string()});
    ASSERT_TRUE(add_account_through_form(
        window(), {"Alice", "alice@example.org", "alice", "correct horse", dovecot_->plain_port(), smtp_->port()}));
    ASSERT_EQ(window().wait_for("document.querySelectorAll('li[data-uid]').length === 3", 60s), true);
  }
  void TearDown() override { window_.reset(); }

  DriverSession& window() { return *window_; }
  fs::path menu_log() const { return dir_.path() / "menus.jsonl"; }

  static json::Json element_ref(const std::string& id) { return {{kElementKey, id}}; }

  // The menus recorded so far, one JSON object each.
  std::vector<json::Json> menus() const {
    std::vector<json::Json> out;
    if (!fs::exists(menu_log())) return out;
    std::istringstream lines(read_text_file(menu_log()));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(json::Json::parse(line));
    }
    return out;
  }
  // Where on the screen a point of the page is: the window's place plus the
  // page coordinates the expression gives as [x, y].
  std::pair<int, int> on_screen(const std::string& page_point) {
    const auto rect = window().command("GET", "/window/rect");
    const auto point = window().execute("return " + page_point + ";");
    return {rect["x"].get<int>() + static_cast<int>(point[0].get<double>()),
            rect["y"].get<int>() + static_cast<int>(point[1].get<double>())};
  }
  // Right-clicks at a page point and answers the menu the shell recorded for it.
  json::Json right_click(const std::string& page_point) {
    const std::size_t before = menus().size();
    const auto [x, y] = on_screen(page_point);
    pointer_.move_to(x, y);
    std::this_thread::sleep_for(100ms);
    pointer_.click(3);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto all = menus(); all.size() > before) return all.back();
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  // Presses one key (a WebDriver key code or a character), optionally with Control held.
  void press(const std::string& key, bool control = false) {
    json::Json keys = json::Json::array();
    if (control) keys.push_back({{"type", "keyDown"}, {"value", "\xEE\x80\x89"}});
    keys.push_back({{"type", "keyDown"}, {"value", key}});
    keys.push_back({{"type", "keyUp"}, {"value", key}});
    if (control) keys.push_back({{"type", "keyUp"}, {"value", "\xEE\x80\x89"}});
    window().command("POST", "/actions",
                     {{"actions", json::Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
  }

  // The name of the focused element (its accessible name, the caption of its
  // label, its tooltip or its text), whether it lies
  // inside the element matching `inside` (a CSS selector), and its role.
  json::Json focused(const std::string& inside = "body") {
    return window().execute(
        "const a = document.activeElement;"
        "const label = a.labels && a.labels.length > 0 ? (a.labels[0].firstElementChild || "
        "a.labels[0]).textContent.trim() : null;"
        "return [a.getAttribute('aria-label') || label || a.getAttribute('title') || a.textContent.trim().slice(0, 40),"
        " !!a.closest(arguments[0]), a.getAttribute('role')];",
        json::Json::array({inside}));
  }
  // Presses Tab until the focused element has this name; false after `limit` presses.
  bool tab_to(const std::string& name, int limit = 40) {
    for (int i = 0; i < limit; ++i) {
      press(kTab);
      if (focused()[0] == name) return true;
    }
    return false;
  }
  // Types text into the focused element, one key at a time.
  void type_keys(const std::string& text) {
    json::Json keys = json::Json::array();
    for (const char c : text) {
      keys.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
      keys.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
    }
    window().command("POST", "/actions",
                     {{"actions", json::Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
  }
  std::string inbox_uids() {
    return dovecot_->doveadm({"search", "-u", "alice", "mailbox", "INBOX", "all"}).value_or("doveadm failed");
  }

  static constexpr const char* kTab = "\xEE\x80\x84";
  static constexpr const char* kEnter = "\xEE\x80\x87";
  static constexpr const char* kEscape = "\xEE\x80\x8C";
  static constexpr const char* kDown = "\xEE\x80\x95";
  static constexpr const char* kDelete = "\xEE\x80\x97";
  static constexpr const char* kEnd = "\xEE\x80\x90";

  bool open_message(const std::string& subject) { return open_listed_message(window(), subject); }
  // The message frame's element id once its document has loaded.
  std::string message_frame() {
    const std::string frame = window().element("iframe[title='message body']", 60s);
    window().wait_for(
        "(() => { const f = document.querySelector('iframe[title=\"message body\"]');"
        " return f && f.contentDocument && f.contentDocument.readyState === 'complete'"
        " && f.contentDocument.body && f.contentDocument.body.childElementCount > 0; })()",
        30s);
    return frame;
  }

  TempDir dir_;
  policy::testing::TestPki pki_;
  std::optional<imap::testing::DovecotFixture> dovecot_;
  std::optional<smtp::testing::AiosmtpdPeer> smtp_;
  std::optional<DriverSession> window_;
  RealPointer pointer_;
};

// The centre of the first element matching a CSS selector, in page coordinates.
std::string centre_of(const std::string& selector) {
  return "(() => { const r = document.querySelector(" + json::Json(selector).dump() +
         ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()";
}
// The centre of the message frame's first link, in page coordinates.
const std::string kLinkInFrame =
    "(() => { const f = document.querySelector('iframe[title=\"message body\"]');"
    " const o = f.getBoundingClientRect(); const r = f.contentDocument.querySelector('a').getBoundingClientRect();"
    " return [o.left + r.left + r.width / 2, o.top + r.top + r.height / 2]; })()";
const std::string kFrameMiddle = centre_of("iframe[title='message body']");

bool has(const json::Json& list, const std::string& name) {
  for (const auto& item : list) {
    if (item == name) return true;
  }
  return false;
}

// WebDriver cannot read a native menu, so the harness records each menu the
// shell was given by WebKit and what the shell kept of it, then shows none.
TEST_F(KeyboardWindowTest, PageMenuOffersEditingAndCopyingOnly) {
  ASSERT_TRUE(pointer_.ready());
  // The page itself: WebKit offers its navigation items; none is kept.
  const auto page = right_click(centre_of("h2"));
  ASSERT_TRUE(page.is_object()) << "no menu recorded";
  EXPECT_TRUE(has(page["offered"], "reload")) << page.dump();
  EXPECT_EQ(page["shown"], json::Json::array()) << page.dump();

  // A text field with a selection keeps its editing items and nothing else.
  const std::string search = window().element("input[aria-label='Search mail']");
  window().type(search, "abc");
  window().execute("document.querySelector(\"input[aria-label='Search mail']\").select();");
  const auto field = right_click(centre_of("input[aria-label='Search mail']"));
  ASSERT_TRUE(field.is_object()) << "no menu recorded";
  EXPECT_FALSE(field["link"].get<bool>());
  for (const auto& item : field["shown"]) {
    EXPECT_TRUE(item == "cut" || item == "copy" || item == "paste" || item == "select-all" || item == "separator")
        << field.dump();
  }
  for (const char* kept : {"cut", "copy", "paste", "select-all"})
    EXPECT_TRUE(has(field["shown"], kept)) << field.dump();
  window().click(window().button("Clear search"));
  ASSERT_EQ(window().wait_for("document.querySelectorAll('li[data-uid]').length === 3", 60s), true);

  // A link in a message: copying its address only.
  ASSERT_TRUE(open_message("Long report"));
  message_frame();
  const auto link = right_click(kLinkInFrame);
  ASSERT_TRUE(link.is_object()) << "no menu recorded";
  EXPECT_TRUE(link["link"].get<bool>()) << link.dump();
  EXPECT_TRUE(has(link["offered"], "open-link-in-new-window")) << link.dump();
  EXPECT_EQ(link["shown"], json::Json::array({"copy-link"})) << link.dump();

  // The frame's own page: no frame items, no navigation.
  const auto body = right_click(kFrameMiddle);
  ASSERT_TRUE(body.is_object()) << "no menu recorded";
  EXPECT_EQ(body["shown"], json::Json::array()) << body.dump();
}

// The lock at its shortest time-out (60 s, checked every 15 s): scrolling the
// message frame every 9 s keeps the app open past the time-out. The frame
// runs no script; only the shell sees that input. Each timed turn of the
// wheel must scroll the frame and reach the page as the shell's report of
// activity; the test waits for both rather than for a time, so that a loaded
// machine is slower but no less checked.
TEST_F(KeyboardWindowTest, ScrollingTheMessageFrameKeepsTheAppUnlocked) {
  ASSERT_TRUE(window().invoke("applock_arm", {{"pin", "135790"}})["ok"].is_string());
  auto settings = window().invoke("settings_get")["ok"];
  ASSERT_TRUE(settings.is_object());
  settings["auto_lock_after_secs"] = 60;
  ASSERT_EQ(window().invoke("settings_set", {{"settings", settings}})["ok"]["auto_lock_after_secs"], 60);
  ASSERT_TRUE(open_message("Long report"));
  message_frame();
  ASSERT_TRUE(pointer_.ready());
  const std::string frame = "document.querySelector('iframe[title=\"message body\"]')";
  const std::string scroll_y = frame + ".contentWindow.scrollY";
  // The frame's document is laid out taller than the frame, so a wheel turn can scroll it.
  ASSERT_EQ(
      window().wait_for("(() => { const f = " + frame +
                            "; return f.contentDocument.documentElement.scrollHeight > f.clientHeight + 100; })()",
                        60s),
      true)
      << "the frame has nothing to scroll";
  // The shell's reports of input, counted by the page.
  window().execute(
      "window.__larkspine_reports = 0;"
      "window.addEventListener('larkspine-activity', () => { window.__larkspine_reports += 1; });"
      "return null;");
  // The wheel only, over the frame, from here on. The engine picks the frame
  // to scroll from where the pointer moved to: its document is hovered once
  // the engine has taken the move.
  const auto [x, y] = on_screen(kFrameMiddle);
  pointer_.move_to(x - 20, y - 20);
  pointer_.move_to(x, y);
  ASSERT_EQ(window().wait_for(frame + ".contentDocument.documentElement.matches(':hover')", 60s), true)
      << "the pointer never reached the frame";
  // Until the engine's scrolling has caught up with the frame's layout (a
  // while on a loaded machine) a turn of the wheel there scrolls nothing and
  // is lost: the first turn goes a notch at a time until the frame moves.
  const std::string reports = "window.__larkspine_reports";
  const auto ready_by = std::chrono::steady_clock::now() + 60s;
  auto turn_at = std::chrono::steady_clock::now();
  bool scrolls = false;
  while (!scrolls && std::chrono::steady_clock::now() < ready_by) {
    turn_at = std::chrono::steady_clock::now();
    pointer_.click(5);
    scrolls = window().wait_for(scroll_y + " > 0 && " + reports + " > 0", 2s) == true;
  }
  ASSERT_TRUE(scrolls) << "the wheel never scrolled the frame or reached the page";

  // Then a turn every 9 s, up and down by turns, past the time-out. The shell
  // reports input at most once a second, so every turn's report is its own.
  const auto started = turn_at;
  int turns = 1;
  while (std::chrono::steady_clock::now() - started < 95s) {
    std::this_thread::sleep_until(turn_at + 9s);
    ASSERT_EQ(window().execute("return document.querySelector('article[aria-label=Message]') !== null;"), true)
        << "locked after " << turns << " wheel turns";
    turn_at = std::chrono::steady_clock::now();
    const auto before = window().execute("return [" + scroll_y + ", " + reports + "];");
    ASSERT_TRUE(before.is_array()) << before.dump();
    const bool down = turns % 2 == 0;
    for (int notch = 0; notch < 3; ++notch) pointer_.click(down ? 5 : 4);
    const std::string scrolled = "(() => { const y = " + scroll_y + "; return y " + (down ? ">" : "<") + " " +
                                 before[0].dump() + " && " + reports + " > " + before[1].dump() + "; })()";
    ASSERT_EQ(window().wait_for(scrolled, 60s), true)
        << "wheel turn " << turns + 1 << (down ? " down" : " up") << " did not scroll the frame or reach the page "
        << "(before it: " << before.dump()
        << ", now: " << window().execute("return [" + scroll_y + ", " + reports + "];").dump() << ")";
    ++turns;
  }
  std::this_thread::sleep_until(turn_at + 9s);
  ASSERT_EQ(window().execute("return document.querySelector('article[aria-label=Message]') !== null;"), true)
      << "locked after " << turns << " wheel turns";
  EXPECT_EQ(window().invoke("applock_status")["ok"]["unlocked"], true);
  window().screenshot("keyboard-unlocked-after-scrolling");
}

// Read, move, open and delete with the keys alone; Ctrl+N and Escape.
TEST_F(KeyboardWindowTest, MessageListByKeyboardAlone) {
  const std::string active = "document.querySelector('[role=grid]').getAttribute('aria-activedescendant')";
  ASSERT_TRUE(tab_to("Message list")) << focused().dump();
  EXPECT_EQ(focused()[2], "grid");
  EXPECT_EQ(window().execute("return " + active + ";"), "message-row-3");
  press(kDown);
  EXPECT_EQ(window().execute("return " + active + ";"), "message-row-2");
  press("j");
  press("k");
  EXPECT_EQ(window().execute("return " + active + ";"), "message-row-2");
  press(kEnter);
  ASSERT_EQ(window().wait_for("(() => { const h = document.querySelector('article[aria-label=Message] h2');"
                              " return h && h.textContent === 'Second note'; })()",
                              30s),
            true);
  EXPECT_EQ(window().execute("return document.getElementById('message-row-2').getAttribute('aria-selected');"), "true");
  window().screenshot("keyboard-list-open");

  // Delete deletes the open message on the server; the focus stays in the list.
  press(kDelete);
  ASSERT_EQ(window().wait_for("document.querySelectorAll('li[data-uid]').length === 2", 30s), true);
  EXPECT_EQ(focused()[2], "grid");
  EXPECT_EQ(window().execute("return " + active + ";"), "message-row-1");
  std::istringstream left(inbox_uids());
  std::vector<std::string> uids;
  for (std::string line; std::getline(left, line);) uids.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(uids.size(), 2u) << inbox_uids();
  EXPECT_EQ(dovecot_->doveadm({"search", "-u", "alice", "mailbox", "Trash", "all"}).value_or("").empty(), false);
  window().screenshot("keyboard-list-deleted");

  // One tab stop: the next Tab leaves the list.
  press(kTab);
  EXPECT_EQ(focused("[role=grid]")[1], false) << focused().dump();

  // Ctrl+N opens compose with the focus inside; Escape closes it, and the
  // focus goes back to where it was.
  const auto before = focused();
  press("n", true);
  ASSERT_EQ(window().wait_for("!!document.querySelector('[role=dialog][aria-modal=true]')", 10s), true);
  EXPECT_EQ(focused("[role=dialog]")[1], true) << focused().dump();
  std::this_thread::sleep_for(500ms);  // past the panel's slide-in, for the picture
  window().screenshot("keyboard-compose");
  press(kEscape);
  ASSERT_EQ(window().wait_for("document.querySelector('[role=dialog]') === null", 10s), true);
  EXPECT_EQ(focused(), before);
}

// A message written and sent by keyboard: Ctrl+N, the fields by Tab, the
// protection choice by End (its last choice, "Send clear"), Ctrl+Enter.
TEST_F(KeyboardWindowTest, ComposeAndSendByKeyboardAlone) {
  ASSERT_TRUE(tab_to("Message list"));
  press("n", true);
  ASSERT_EQ(window().wait_for("document.activeElement.closest('[role=dialog]') !== null", 10s), true);
  EXPECT_EQ(focused()[0], "To (comma-separated)") << focused().dump();
  type_keys("bob@example.net");
  ASSERT_TRUE(tab_to("Subject", 5)) << focused().dump();
  type_keys("Typed, not clicked");
  ASSERT_TRUE(tab_to("Protection", 5)) << focused().dump();
  press(kEnd);
  ASSERT_EQ(window().wait_for("document.activeElement.value === 'clear'", 5s), true);
  ASSERT_TRUE(tab_to("Message", 5)) << focused().dump();
  type_keys("Sent with Ctrl+Enter.");
  press(kEnter, true);
  const auto report = window().wait_for(
      "(document.querySelector('[data-testid=send-report]') || document.querySelector('form [role=alert]') || {})"
      ".innerText",
      60s);
  ASSERT_TRUE(report.is_string()) << report.dump();
  EXPECT_NE(report.get<std::string>().find("bob@example.net: accepted"), std::string::npos) << report.dump();
  window().screenshot("keyboard-sent");
}

// Each dialog by keyboard: opened with Enter on its header button, focus
// inside, Tab never leaves it, Escape closes it and the focus returns.
TEST_F(KeyboardWindowTest, DialogsByKeyboardAlone) {
  for (const auto& [button, name] : std::vector<std::pair<std::string, std::string>>{
           {"Settings", "Settings"}, {"Keys", "PGP keys"}, {"Accounts", "Mail accounts"}, {"Compose", "New message"}}) {
    ASSERT_TRUE(tab_to(button)) << button << " " << focused().dump();
    press(kEnter);
    const std::string dialog = "[role=dialog][aria-modal=true][aria-label=\"" + name + "\"]";
    ASSERT_EQ(window().wait_for("!!document.querySelector('" + dialog + "')", 10s), true) << name;
    window().wait_for("document.activeElement.closest('[role=dialog]') !== null", 5s);
    for (int i = 0; i < 25; ++i) {
      ASSERT_EQ(focused("[role=dialog]")[1], true) << name << " after " << i << " Tabs: " << focused().dump();
      press(kTab);
    }
    // The window beside the dialog is inert.
    EXPECT_EQ(window().execute("return !!document.querySelector('main[aria-label=Reader]').closest('[inert]');"), true);
    window().screenshot("keyboard-dialog-" + button);
    press(kEscape);
    ASSERT_EQ(window().wait_for("document.querySelector('[role=dialog]') === null", 10s), true) << name;
    EXPECT_EQ(focused()[0], button) << focused().dump();
  }

  // The add-account form inside the accounts dialog: Escape goes back to the
  // list, a second Escape closes the dialog.
  ASSERT_TRUE(tab_to("Accounts"));
  press(kEnter);
  ASSERT_TRUE(tab_to("Add account"));
  press(kEnter);
  ASSERT_EQ(window().wait_for("document.activeElement.tagName === 'INPUT'", 10s), true);
  window().screenshot("keyboard-add-account-form");
  press(kEscape);
  ASSERT_EQ(window().wait_for("document.activeElement.textContent.trim() === 'Add account'", 10s), true);
  press(kEscape);
  ASSERT_EQ(window().wait_for("document.querySelector('[role=dialog]') === null", 10s), true);
  EXPECT_EQ(focused()[0], "Accounts");
}

}  // namespace
}  // namespace larkspine::mail::desktop::testing
