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

  bool open_message(const std::string& subject) {
    const std::string row = window().element("//li[@data-uid][.//*[normalize-space()='" + subject + "']]//button", 60s);
    if (row.empty()) return false;
    window().click(row);
    return window().wait_for(
               "(() => { const h = document.querySelector('article[aria-label=Message] h2');"
               " return h && h.textContent === " +
                   json::Json(subject).dump() + "; })()",
               60s) == true;
  }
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
// runs no script; only the shell sees that input.
TEST_F(KeyboardWindowTest, ScrollingTheMessageFrameKeepsTheAppUnlocked) {
  ASSERT_TRUE(window().invoke("applock_arm", {{"pin", "135790"}})["ok"].is_string());
  auto settings = window().invoke("settings_get")["ok"];
  ASSERT_TRUE(settings.is_object());
  settings["auto_lock_after_secs"] = 60;
  ASSERT_EQ(window().invoke("settings_set", {{"settings", settings}})["ok"]["auto_lock_after_secs"], 60);
  ASSERT_TRUE(open_message("Long report"));
  message_frame();
  ASSERT_TRUE(pointer_.ready());
  // The wheel only, over the frame, from here on.
  const auto [x, y] = on_screen(kFrameMiddle);
  // The engine picks the frame to scroll from where the pointer moved to.
  pointer_.move_to(x - 20, y - 20);
  std::this_thread::sleep_for(300ms);
  pointer_.move_to(x, y);
  std::this_thread::sleep_for(300ms);
  const auto started = std::chrono::steady_clock::now();
  int turns = 0;
  while (std::chrono::steady_clock::now() - started < 95s) {
    for (int notch = 0; notch < 3; ++notch) {
      pointer_.click(turns % 2 == 0 ? 5 : 4);
      std::this_thread::sleep_for(100ms);
    }
    if (turns == 0) {
      EXPECT_TRUE(window().wait_for(
                      "document.querySelector('iframe[title=\"message body\"]').contentWindow.scrollY > 0", 5s) == true)
          << "the wheel did not scroll the frame";
    }
    ++turns;
    std::this_thread::sleep_for(9s);
    ASSERT_EQ(window().execute("return document.querySelector('article[aria-label=Message]') !== null;"), true)
        << "locked after " << turns << " wheel turns";
  }
  EXPECT_EQ(window().invoke("applock_status")["ok"]["unlocked"], true);
  window().screenshot("keyboard-unlocked-after-scrolling");
}

}  // namespace
}  // namespace larkspine::mail::desktop::testing
