// The mailbox screens in the real window, driven by WebKitWebDriver against
// the real back end, Dovecot, an aiosmtpd server and gnome-keyring: the
// account added through the form, its folders, the list's markers, search and
// the bulk bar, with every change checked on the server through doveadm.

#include "e2e_support.hpp"

#include <larkspine/mail/policy/test_pki.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace larkspine::mail::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Three messages, oldest first (UIDs 1 to 3): read and answered; read and
// starred; unread with an attachment.
constexpr std::string_view kAnswered =
    "From: Grace Hopper <grace@example.org>\r\nTo: alice@example.org\r\nSubject: Quarterly report\r\n"
    "Date: Mon, 03 Mar 2025 09:00:00 +0000\r\nMessage-ID: <q1@example.org>\r\n\r\nThe numbers are in.\r\n";
constexpr std::string_view kStarred =
    "From: Ada Lovelace <ada@example.org>\r\nTo: alice@example.org\r\nSubject: Lunch on Friday\r\n"
    "Date: Tue, 04 Mar 2025 12:00:00 +0000\r\nMessage-ID: <l1@example.org>\r\n\r\nNoon at the usual place?\r\n";
constexpr std::string_view kWithAttachment =
    "From: Margaret Hamilton <margaret@example.org>\r\nTo: alice@example.org\r\nSubject: Launch agenda\r\n"
    "Date: Wed, 05 Mar 2025 08:30:00 +0000\r\nMessage-ID: <a1@example.org>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nAgenda attached.\r\n"
    "--b\r\nContent-Type: text/csv; name=\"agenda.csv\"\r\nContent-Disposition: attachment; filename=\"agenda.csv\"\r\n"
    "\r\ntime,topic\r\n--b--\r\n";

class MailboxWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
    dovecot_.emplace(std::vector<imap::testing::DovecotUser>{{"alice", "correct horse"}},
                     imap::testing::DovecotOptions{.imap_capability = "", .lmtp = false, .rawlog = true});
    ASSERT_TRUE(dovecot_->running()) << dovecot_->error();
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", kAnswered, "RS"));
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", kStarred, "FS"));
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", kWithAttachment, ""));
    smtp_.emplace("plain", pki_.issue({}));
    window_.emplace(dir_.path() / "data");
  }
  void TearDown() override { window_.reset(); }

  DriverSession& window() { return *window_; }

  bool add_account() {
    return add_account_through_form(
        window(), {"Alice", "alice@example.org", "alice", "correct horse", dovecot_->plain_port(), smtp_->port()});
  }

  // The row count once the list shows `count` rows.
  json::Json wait_for_rows(int count) {
    return window().wait_for("document.querySelectorAll('li[data-uid]').length === " + std::to_string(count), 60s);
  }

  void tick(const std::string& subject) {
    window().click(window().element("input[aria-label='Select " + subject + "']"));
  }

  // The status strip's text once it shows.
  json::Json status_text() {
    return window().wait_for(
        "(() => { const s = [...document.querySelectorAll('section [role=status]')].pop();"
        " return s && s.textContent; })()",
        60s);
  }

  // The server's flags of one INBOX message (\Recent left out).
  std::set<std::string> flags_of(int uid) {
    const auto out =
        dovecot_->doveadm({"fetch", "-u", "alice", "flags", "mailbox", "INBOX", "uid", std::to_string(uid)});
    std::set<std::string> flags;
    std::istringstream words(out.value_or("doveadm-failed"));
    for (std::string word; words >> word;) {
      if (word != "flags:" && word != "\\Recent") flags.insert(word);
    }
    return flags;
  }

  // How many SEARCH commands the server received over all sessions so far.
  int searches_received() {
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dovecot_->directory() / "rawlog")) {
      if (entry.path().extension() != ".in") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find(" SEARCH ") != std::string::npos || line.find(" search ") != std::string::npos) ++count;
      }
    }
    return count;
  }

  // True when the back end does not have the command yet.
  bool lacks_command(const std::string& name) {
    const auto answer = window().invoke(name);
    return answer.contains("error") && answer["error"] == "Command " + name + " not found";
  }

  TempDir dir_;
  policy::testing::TestPki pki_;
  std::optional<imap::testing::DovecotFixture> dovecot_;
  std::optional<smtp::testing::AiosmtpdPeer> smtp_;
  std::optional<DriverSession> window_;
};

TEST_F(MailboxWindowTest, FoldersListAndSearchComeFromTheServer) {
  ASSERT_TRUE(add_account());
  // The folders in the server's order, labelled by their roles.
  const auto folders = window().wait_for(
      "(() => { const b = [...document.querySelectorAll('aside[aria-label=Folders] nav button')];"
      " return b.length === 6 && b.map(x => x.textContent); })()",
      60s);
  ASSERT_TRUE(folders.is_array()) << folders.dump();
  std::vector<std::string> labels = folders.get<std::vector<std::string>>();
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"Archive", "Drafts", "Inbox", "Sentout", "Spam", "Trash"}));

  // Newest first, each with its markers. A live listing fetches header blocks
  // only, so no row of it has the attachment marker.
  ASSERT_EQ(wait_for_rows(3), true);
  const auto rows = window().execute(
      "return [...document.querySelectorAll('li[data-uid]')].map(li => [Number(li.dataset.uid),"
      " !!li.querySelector('[aria-label=Unread]'), !!li.querySelector('[aria-label=Starred]'),"
      " !!li.querySelector('[aria-label=\"Has attachments\"]'), li.getBoundingClientRect().height >= 78]);");
  EXPECT_EQ(rows, json::Json::parse(R"([[3, true, false, false, true], [2, false, true, false, true],
                                        [1, false, false, false, true]])"));
  window().screenshot("mailbox-list");

  // Typing a search: one server search for the final text, after the typing pauses.
  const int before = searches_received();
  window().type(window().element("input[aria-label='Search mail']"), "Quarterly");
  ASSERT_EQ(wait_for_rows(1), true);
  EXPECT_EQ(window().execute("return document.querySelector('li[data-uid]').dataset.uid;"), "1");
  EXPECT_EQ(searches_received() - before, 1);
  window().screenshot("mailbox-search");
  window().click(window().button("Clear search"));
  ASSERT_EQ(wait_for_rows(3), true);

  // The bulk bar shows while messages are ticked; clearing the selection hides it.
  tick("Lunch on Friday");
  tick("Launch agenda");
  EXPECT_EQ(window().wait_for("document.querySelector('[role=toolbar]') &&"
                              " document.querySelector('[role=toolbar] label').textContent"),
            "2 selected");
  window().screenshot("mailbox-bulk-bar");
  window().click(window().button("Clear selection"));
  EXPECT_EQ(window().wait_for("document.querySelector('[role=toolbar]') === null"), true);
}

TEST_F(MailboxWindowTest, BulkFlagChangesReachTheServer) {
  ASSERT_TRUE(add_account());
  ASSERT_EQ(wait_for_rows(3), true);
  if (lacks_command("messages_set_flags_bulk")) GTEST_SKIP() << "the bulk flag command is not registered yet";

  // Bulk read keeps the answered flag and the star as the server holds them.
  tick("Quarterly report");
  tick("Launch agenda");
  window().screenshot("mailbox-bulk-bar");
  window().click(window().button("Mark read"));
  EXPECT_EQ(status_text(), "2 messages updated.");
  using Flags = std::set<std::string>;
  EXPECT_EQ(flags_of(3), (Flags{"\\Seen"}));
  EXPECT_EQ(flags_of(1), (Flags{"\\Answered", "\\Seen"}));
  EXPECT_EQ(flags_of(2), (Flags{"\\Flagged", "\\Seen"}));
  EXPECT_EQ(window().execute("return document.querySelectorAll('[aria-label=Unread]').length;"), 0);

  tick("Launch agenda");
  window().click(window().button("Star selected messages"));
  EXPECT_EQ(status_text(), "1 message updated.");
  EXPECT_EQ(flags_of(3), (Flags{"\\Flagged", "\\Seen"}));
  EXPECT_EQ(flags_of(1), (Flags{"\\Answered", "\\Seen"}));
  EXPECT_EQ(window().execute("return document.querySelectorAll('[aria-label=Starred]').length;"), 2);
  window().screenshot("mailbox-status");
}

TEST_F(MailboxWindowTest, BulkArchiveAndDeleteReachTheServer) {
  ASSERT_TRUE(add_account());
  ASSERT_EQ(wait_for_rows(3), true);
  if (lacks_command("messages_move_bulk") || lacks_command("messages_delete_bulk")) {
    GTEST_SKIP() << "the bulk move and delete commands are not registered yet";
  }
  tick("Lunch on Friday");
  window().click(window().button("Archive selected messages"));
  EXPECT_EQ(status_text(), "1 message moved.");
  ASSERT_EQ(wait_for_rows(2), true);
  EXPECT_EQ(dovecot_->doveadm({"search", "-u", "alice", "mailbox", "Archive", "all"}).value_or("").empty(), false);

  tick("Quarterly report");
  tick("Launch agenda");
  window().click(window().button("Delete selected messages"));
  EXPECT_EQ(status_text(), "2 messages moved to Trash.");
  EXPECT_EQ(window().execute("return document.querySelectorAll('li[data-uid]').length;"), 0);
  EXPECT_EQ(dovecot_->doveadm({"search", "-u", "alice", "mailbox", "INBOX", "all"}), "");
  std::istringstream trash(dovecot_->doveadm({"search", "-u", "alice", "mailbox", "Trash", "all"}).value_or(""));
  int lines = 0;
  for (std::string line; std::getline(trash, line);) ++lines;
  EXPECT_EQ(lines, 2);
}

// The window is at least 960 px wide. At every width it allows the reader
// keeps at least 600 px: the folder column shows from 1168 px up, and narrower
// windows offer the folders in a drop-down in the message column. Two widths
// on either side of that breakpoint and the two ends of the usual range.
TEST_F(MailboxWindowTest, ReaderKeepsItsWidthAtEveryWindowWidth) {
  ASSERT_TRUE(add_account());
  ASSERT_EQ(wait_for_rows(3), true);
  const std::string measure =
      "const shown = s => { const e = document.querySelector(s); return !!e && e.getClientRects().length > 0; };"
      "return [window.innerWidth, shown('aside[aria-label=Folders]'),"
      " document.querySelector('aside[aria-label=Folders]').getBoundingClientRect().width,"
      " document.querySelector('section[aria-label=Messages]').getBoundingClientRect().width,"
      " document.querySelector('main[aria-label=Reader]').getBoundingClientRect().width,"
      " shown('select[aria-label=Folder]')];";
  constexpr int kBreakpoint = 1168;
  for (const int width : {960, 1160, 1176, 1400}) {
    window().command("POST", "/window/rect", {{"width", width}, {"height", 800}});
    ASSERT_EQ(window().wait_for("window.innerWidth === " + std::to_string(width), 10s), true) << width;
    const auto shown = window().execute(measure);
    const bool wide = width >= kBreakpoint;
    EXPECT_EQ(shown[1], wide) << shown.dump();
    if (wide) {
      EXPECT_EQ(shown[2], 208) << shown.dump();
    }
    EXPECT_EQ(shown[3], 360) << shown.dump();
    EXPECT_GE(shown[4].get<double>(), 600) << shown.dump();
    // The folders stay within reach: the column or the drop-down, never neither.
    EXPECT_EQ(shown[5], !wide) << shown.dump();
    window().screenshot("mailbox-width-" + std::to_string(width));
  }

  // Narrow, the drop-down changes the folder as the column would.
  window().command("POST", "/window/rect", {{"width", 960}, {"height", 800}});
  ASSERT_EQ(window().wait_for("window.innerWidth === 960", 10s), true);
  window().fill("select[aria-label=Folder]", 0, "Archive");
  EXPECT_EQ(window().wait_for("document.querySelector('section[aria-label=Messages] h2').textContent === 'Archive'"
                              " && document.querySelectorAll('li[data-uid]').length === 0",
                              30s),
            true);
}

// A move or a delete from the reader clears what an earlier action said and
// answers in the status strip, while the reader turns to its empty state.
TEST_F(MailboxWindowTest, ReaderMoveAndDeleteAnswerThemselves) {
  ASSERT_TRUE(add_account());
  ASSERT_EQ(wait_for_rows(3), true);
  tick("Launch agenda");
  window().click(window().button("Mark read"));
  EXPECT_EQ(status_text(), "1 message updated.");
  const auto strips = [&](const std::string& text) {
    return window().wait_for(
        "(() => { const s = [...document.querySelectorAll('section[aria-label=Messages] [role=status]')];"
        " return s.length === 1 && s[0].textContent === " +
            json::Json(text).dump() + " && s.map(x => x.textContent); })()",
        60s);
  };

  ASSERT_TRUE(open_listed_message(window(), "Lunch on Friday"));
  window().click(window().button("Move to Archive"));
  EXPECT_EQ(strips("Moved to Archive."), json::Json::array({"Moved to Archive."}));
  ASSERT_EQ(wait_for_rows(2), true);
  window().screenshot("mailbox-reader-archived");

  ASSERT_TRUE(open_listed_message(window(), "Quarterly report"));
  window().click(window().button("Delete"));
  EXPECT_EQ(strips("Moved to Trash."), json::Json::array({"Moved to Trash."}));
  ASSERT_EQ(wait_for_rows(1), true);
  EXPECT_EQ(window().execute("return document.querySelector('main[aria-label=Reader]').textContent;"),
            "Select a message to read it.");
}

}  // namespace
}  // namespace larkspine::mail::desktop::testing
