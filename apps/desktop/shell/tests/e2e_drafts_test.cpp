// Drafts and the list in the real window, driven by WebKitWebDriver against
// the real back end, Dovecot with and without UIDPLUS (with LMTP), an aiosmtpd
// delivering into it and gnome-keyring: the draft of a message waiting in the
// outbox never goes out a second time, a sent message is final, drafts the
// server holds flagged \Deleted are not offered, and a list whose reload
// failed (the keyring locked while running) keeps its rows beside the error.

#include "e2e_support.hpp"

#include <larkspine/mail/policy/test_pki.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace larkspine::mail::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kQueuedText =
    "The message could not be sent and is waiting in the outbox. It has not been delivered yet.";

struct Capabilities {
  const char* name;
  const char* imap_capability;  // empty: Dovecot's own list, UIDPLUS included
};
void PrintTo(const Capabilities& capabilities, std::ostream* out) { *out << capabilities.name; }

class DraftsWindowTest : public ::testing::Test {
 protected:
  void start(const std::string& imap_capability) {
    if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
    dovecot_.emplace(std::vector<imap::testing::DovecotUser>{{"alice", "correct horse"}, {"frank", "battery staple"}},
                     imap::testing::DovecotOptions{.imap_capability = imap_capability, .lmtp = true, .rawlog = false});
    ASSERT_TRUE(dovecot_->running()) << dovecot_->error();
    identity_ = pki_.issue({});
    bring_back_smtp();
    window_.emplace(dir_.path() / "data");
    ASSERT_TRUE(add_account_through_form(
        window(), {"Alice", "alice@example.org", "alice", "correct horse", dovecot_->plain_port(), smtp_->port()}));
  }
  void TearDown() override { window_.reset(); }

  DriverSession& window() { return *window_; }
  // The SMTP server on the same port each time, so the account reaches it again.
  void bring_back_smtp() {
    std::string mode = "plain,lmtp=" + std::to_string(dovecot_->lmtp_port());
    if (smtp_port_ != 0) mode += ",port=" + std::to_string(smtp_port_);
    smtp_.emplace(mode, identity_);
    smtp_port_ = smtp_->port();
  }

  std::string account_id() {
    const auto listed = window().invoke("accounts_list");
    return listed["ok"].is_array() && !listed["ok"].empty() ? listed["ok"][0]["id"].get<std::string>() : "";
  }
  void show_folder(const std::string& folder, const std::string& via) {
    for (const std::string& name : {via, folder}) {
      window().click(window().element("//aside[@aria-label='Folders']//button[normalize-space()='" + name + "']"));
    }
  }
  void compose(const std::string& subject, const std::string& text) {
    window().click(window().button("Compose"));
    window().type(window().element("//label[span[text()='To (comma-separated)']]/input"), "frank@example.net");
    window().type(window().element("//label[span[text()='Subject']]/input"), subject);
    window().type(window().element("textarea[aria-label=Message]"), text);
    window().click(window().element("//label[span[text()='Protection']]//option[@value='clear']"));
  }
  bool save_draft() {
    window().click(window().button("Save draft"));
    return window().wait_for(
               "(() => { const s = [...document.querySelectorAll('[data-testid=send-answer] [role=status]')];"
               " return s.some(x => x.textContent.startsWith('Draft saved to the provider.')); })()",
               60s) == true;
  }
  // [Save draft disabled, Send disabled, body read-only] of the compose
  // dialog, once no command runs (Send no longer reads "Sending…").
  json::Json final_state() {
    return window().wait_for(
        "(() => { const button = name => [...document.querySelectorAll('button')].find(b => b.textContent === name);"
        " const save = button('Save draft'), send = button('Send');"
        " return save && send && [save.disabled, send.disabled,"
        " document.querySelector('textarea[aria-label=Message]').readOnly]; })()",
        60s);
  }
  // The lines "uid: N flags: ..." of the messages of `folder` with this subject.
  std::string held(const std::string& user, const std::string& folder, const std::string& subject) {
    return dovecot_->doveadm({"fetch", "-u", user, "uid flags", "mailbox", folder, "header", "Subject", subject})
        .value_or("doveadm failed");
  }
  int count(const std::string& user, const std::string& folder, const std::string& subject) {
    const std::string out = held(user, folder, subject);
    int n = 0;
    for (std::size_t at = out.find("uid:"); at != std::string::npos; at = out.find("uid:", at + 1)) ++n;
    return n;
  }
  // The count once it reaches `expected` (or after a time-out): deliveries go through LMTP.
  int count_reaching(const std::string& user, const std::string& folder, const std::string& subject, int expected) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int n = count(user, folder, subject);
    while (n < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      n = count(user, folder, subject);
    }
    return n;
  }
  // How many listed rows show this subject, once the list has loaded.
  json::Json listed_rows(const std::string& subject) {
    return window().wait_for(
        "(() => { if (document.body.innerText.includes('Loading inbox…')) return null;"
        " const rows = [...document.querySelectorAll('li[data-uid]')];"
        " return 'n' + rows.filter(r => r.innerText.includes(" +
            json::Json(subject).dump() + ")).length; })()",
        60s);
  }

  TempDir dir_;
  policy::testing::TestPki pki_;
  policy::testing::KeyAndCert identity_;
  std::uint16_t smtp_port_ = 0;
  std::optional<imap::testing::DovecotFixture> dovecot_;
  std::optional<smtp::testing::AiosmtpdPeer> smtp_;
  std::optional<DriverSession> window_;
};

class DraftsOnServersWindowTest : public DraftsWindowTest, public ::testing::WithParamInterface<Capabilities> {
 protected:
  void SetUp() override { start(GetParam().imap_capability); }
  bool uidplus() const { return std::string(GetParam().imap_capability).empty(); }
};

// Saved, then sent while the SMTP server cannot be reached: the message waits
// in the outbox and its draft stays in Drafts, where the user finds its text.
// "Edit / Send draft" then Send is refused with the outbox's text and the
// dialog is final; the outbox delivers the message once, and the draft it
// removed (flagged \Deleted without UIDPLUS) is no longer listed.
TEST_P(DraftsOnServersWindowTest, TheDraftOfAQueuedMessageGoesOutOnce) {
  const std::string subject = "Queued after a save";
  compose(subject, "Sent once, whatever the draft does.");
  ASSERT_TRUE(save_draft());
  smtp_.reset();
  window().click(window().button("Send"));
  ASSERT_EQ(window().wait_for("(document.querySelector('[data-testid=send-queued]') || {}).textContent", 120s),
            kQueuedText);
  window().click(window().button("Close"));
  ASSERT_EQ(window().wait_for("document.querySelector('textarea[aria-label=Message]') === null", 10s), true);

  show_folder("Drafts", "Inbox");
  ASSERT_TRUE(open_listed_message(window(), subject));
  window().click(window().button("Edit / Send draft"));
  const auto opened = window().wait_for("(document.querySelector('textarea[aria-label=Message]') || {}).value", 60s);
  ASSERT_TRUE(opened.is_string() && opened.get<std::string>().starts_with("Sent once, whatever the draft does."))
      << opened.dump();
  window().click(window().button("Send"));
  EXPECT_EQ(window().wait_for("(document.querySelector('[data-testid=send-queued]') || {}).textContent", 120s),
            kQueuedText);
  EXPECT_EQ(final_state(), json::Json::array({true, true, true}));
  window().screenshot(std::string("compose-draft-of-queued-") + GetParam().name);
  EXPECT_EQ(count("alice", "Drafts", subject), 1) << "the draft of the queued message is gone before its delivery";
  const auto queued = window().invoke("outbox_list", {{"accountId", account_id()}});
  ASSERT_TRUE(queued.contains("ok")) << queued.dump();
  EXPECT_EQ(queued["ok"].size(), 1u) << queued.dump();

  bring_back_smtp();
  const auto drained = window().invoke("outbox_send_now", {{"accountId", account_id()}});
  ASSERT_TRUE(drained.contains("ok")) << drained.dump();
  EXPECT_EQ(count_reaching("frank", "INBOX", subject, 1), 1);
  EXPECT_EQ(count_reaching("alice", "Sent", subject, 1), 1);
  const std::string left = held("alice", "Drafts", subject);
  if (uidplus()) {
    EXPECT_EQ(left, "");
  } else {
    EXPECT_NE(left.find("\\Deleted"), std::string::npos) << left;
  }
  window().click(window().button("Close"));
  show_folder("Drafts", "Inbox");
  EXPECT_EQ(listed_rows(subject), "n0") << "the removed draft is still offered";
  window().screenshot(std::string("drafts-after-outbox-") + GetParam().name);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count("frank", "INBOX", subject), 1) << "delivered more than once";
}

// Three saves and a send: the message is final once the server took it (no
// Save draft, even by Enter on the focused button), and none of the replaced
// or sent drafts, which stay flagged \Deleted without UIDPLUS, is listed.
TEST_P(DraftsOnServersWindowTest, ASentMessageIsFinalAndItsDraftsAreNotOffered) {
  const std::string subject = "Saved three times, sent once";
  compose(subject, "First.");
  ASSERT_TRUE(save_draft());
  window().type(window().element("textarea[aria-label=Message]"), " Second.");
  ASSERT_TRUE(save_draft());
  window().type(window().element("textarea[aria-label=Message]"), " Third.");
  ASSERT_TRUE(save_draft());
  window().click(window().button("Send"));
  const auto report = window().wait_for("(document.querySelector('[data-testid=send-report]') || {}).innerText", 120s);
  ASSERT_TRUE(report.is_string()) << report.dump();
  EXPECT_EQ(report.get<std::string>().rfind("Message accepted by the server.", 0), 0u) << report.dump();
  EXPECT_EQ(final_state(), json::Json::array({true, true, true}));
  // Enter on the focused Save draft button saves nothing.
  window().execute("[...document.querySelectorAll('button')].find(b => b.textContent === 'Save draft').focus();");
  window().type(window().button("Save draft"), "\xee\x80\x87");  // WebDriver's Enter key
  window().screenshot(std::string("compose-after-send-") + GetParam().name);
  EXPECT_EQ(count_reaching("frank", "INBOX", subject, 1), 1);

  window().click(window().button("Done"));
  ASSERT_EQ(window().wait_for("document.querySelector('textarea[aria-label=Message]') === null", 10s), true);
  show_folder("Drafts", "Inbox");
  EXPECT_EQ(listed_rows(subject), "n0") << "a replaced or sent draft is offered";
  window().screenshot(std::string("drafts-deleted-not-listed-") + GetParam().name);
  // Without UIDPLUS the three drafts stay, each flagged \Deleted; none is live.
  const std::string drafts = held("alice", "Drafts", subject);
  std::size_t deleted = 0;
  for (std::size_t at = drafts.find("\\Deleted"); at != std::string::npos; at = drafts.find("\\Deleted", at + 1)) {
    ++deleted;
  }
  EXPECT_EQ(count("alice", "Drafts", subject), uidplus() ? 0 : 3) << drafts;
  EXPECT_EQ(deleted, uidplus() ? 0u : 3u) << drafts;
  EXPECT_EQ(count("frank", "INBOX", subject), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, DraftsOnServersWindowTest,
                         ::testing::Values(Capabilities{"WithUidplus", ""},
                                           Capabilities{"WithoutUidplus", "IMAP4rev1 SASL-IR LITERAL+ SPECIAL-USE"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The keyring locked while the app runs: reloading the open folder fails with
// the keyring's sentence, and the list keeps the rows it showed.
TEST_F(DraftsWindowTest, AFailedReloadKeepsTheListBesideTheError) {
  start("");
  for (const char* subject : {"Kept one", "Kept two"}) {
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX",
                                  std::string("From: Grace <grace@example.org>\r\nTo: alice@example.org\r\nSubject: ") +
                                      subject + "\r\nDate: Mon, 03 Mar 2025 09:00:00 +0000\r\n\r\nHello.\r\n"));
  }
  window().click(window().button("Refresh"));
  ASSERT_EQ(window().wait_for("document.querySelectorAll('li[data-uid]').length === 2", 60s), true);
  ASSERT_TRUE(lock_default_collection());
  window().click(window().button("Refresh"));
  EXPECT_EQ(window().wait_for("(() => { const a = document.querySelector('section[aria-label=Messages] [role=alert]');"
                              " return a && !document.body.innerText.includes('Loading inbox…') && a.textContent; })()",
                              60s),
            "Your keyring is locked. Unlock it and try again.");
  EXPECT_EQ(window().execute("return [document.querySelectorAll('li[data-uid]').length,"
                             " document.body.innerText.includes('No messages.')];"),
            json::Json::array({2, false}));
  window().screenshot("list-kept-keyring-locked");
}

}  // namespace
}  // namespace larkspine::mail::desktop::testing
