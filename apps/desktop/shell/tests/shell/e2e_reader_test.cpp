// The reader and the compose dialog in the real window, driven by
// WebKitWebDriver against the real back end, one Dovecot (with LMTP) and one
// aiosmtpd delivering into it for the whole suite, and gnome-keyring: the
// protection box, the mail frame's isolation, links reaching the opener,
// reply and forward prefills, sending, and a typed message across the lock.

#include "e2e_support.hpp"

#include <larkspine/mail/policy/test_pki.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace larkspine::mail::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a shell command and returns its standard output.
std::string command_output(const std::string& command) {
  // The exit status from pclose is dropped, so a caller has to judge success by the text it gets
  // back, as signed_message does when it looks for the signature marker.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  // The count from fread goes to append, so output that holds zero bytes or fills the buffer
  // exactly is kept whole.
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, read);
  ::pclose(pipe);
  return out;
}

// A loopback TCP listener that only counts who knocks: the remote content of
// the fixtures points here, and nothing may ever connect.
class Tripwire {
 public:
  // The port in addr stays 0, so the kernel picks a free one on loopback; getsockname then reads
  // it back for url() to put into the fixture links.
  Tripwire() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(fd_, 16);
    port_ = ntohs(addr.sin_port);
  }
  ~Tripwire() { ::close(fd_); }
  // The object owns its descriptor and closes it on destruction, so a copy would close the same
  // descriptor twice.
  Tripwire(const Tripwire&) = delete;
  Tripwire& operator=(const Tripwire&) = delete;
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // True when a connection is waiting.
  bool hit(std::chrono::milliseconds wait) const {
    // The kernel completes a connection into the listen queue without an accept call, and that
    // makes the listening socket readable. Polling it is therefore enough to notice a client, and
    // a negative answer costs the full wait.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The recipients are chosen for the reply tests: Alice, who owns the account, appears in To and
// again in capitals in Cc, so reply to all has to drop both spellings while keeping Bob and Carol.
std::string plain_message() {
  return "From: Grace Hopper <grace@example.org>\r\nTo: alice@example.org, Bob <bob@example.net>\r\n"
         "Cc: Carol <carol@example.net>, ALICE@example.org\r\nSubject: Budget\r\n"
         "Date: Mon, 03 Mar 2025 09:00:00 +0000\r\nMessage-ID: <plain@example.org>\r\n\r\n"
         "The sheet is at https://example.org/plain-sheet today.\r\n";
}

// Links of each kind, remote images and every way a script could run, all
// aimed at the tripwire or at the frame's own title.
std::string html_message(const Tripwire& wire) {
  // The title starts as "still" and the script routes here (script element, onload, onerror, SVG
  // script, javascript: link) would set it to "ran", so one look at the title covers them
  // together. The three links are an allowed one, a refused one and an allowed one to the
  // tripwire, where a load by the frame would be noticed.
  const std::string body =
      "<html><head><title>still</title><script>document.title='ran';fetch('" + wire.url("/script") +
      "')</script><link rel=stylesheet href='" + wire.url("/sheet.css") +
      "'></head>"
      "<body onload=\"document.title='ran'\"><p>See <a href=\"https://example.org/html-link\">the report</a>"
      " and <a href=\"javascript:document.title='ran'\">this</a>, mirrored <a href=\"" +
      wire.url("/link") + "\">here</a>.</p>"
      "<img src=\"" +
      wire.url("/pixel.png") +
      "\" onerror=\"document.title='ran'\" alt=pixel>"
      "<div style=\"background:url(" +
      wire.url("/bg.png") +
      ")\">styled</div>"
      "<svg><script>document.title='ran'</script></svg>"
      "<iframe src=\"" +
      wire.url("/frame") + "\"></iframe></body></html>";
  return "From: Ada Lovelace <ada@example.org>\r\nTo: alice@example.org\r\nSubject: Rich letter\r\n"
         "Date: Tue, 04 Mar 2025 12:00:00 +0000\r\nMessage-ID: <html@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/html; charset=utf-8\r\n\r\n" +
         body + "\r\n";
}

// A PGP/MIME signed message made with gpg under a throw-away home; empty
// when gpg is not there.
std::string signed_message(const fs::path& home) {
  fs::create_directories(home);
  // gpg warns about a home directory that other users can enter, so it is closed to them before
  // the first gpg call.
  fs::permissions(home, fs::perms::owner_all);
  // The home path stands between single quotes in a shell command, so it must not contain one
  // itself. Batch mode without a terminal keeps gpg from waiting for an answer during the test.
  const std::string gpg = "gpg --homedir '" + home.string() + "' --batch --no-tty --quiet ";
  // An empty passphrase lets the later signing run unattended. Messages from key generation are
  // discarded here; if it failed, the signing step yields no signature and the function returns
  // empty.
  command_output(gpg + "--passphrase '' --quick-gen-key 'Dana <dana@example.net>' default default never 2>&1");
  // These exact bytes are signed and later placed between the boundaries, so both uses must share
  // this one string. The extra line break added before the next boundary belongs to the delimiter
  // and is not part of the signed data.
  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\nSigned words.\r\n";
  const fs::path part_file = home / "part.txt";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before gpg reads it. Binary mode keeps the CRLF line ends as written.
  std::ofstream(part_file, std::ios::binary) << part;
  const std::string signature =
      command_output(gpg + "--armor --digest-algo SHA256 --detach-sign -o - '" + part_file.string() + "'");
  // Covers a missing gpg as well as a failed key generation or signing, since none of them prints
  // this marker.
  if (signature.find("BEGIN PGP SIGNATURE") == std::string::npos) return {};
  std::string armoured;
  std::istringstream lines(signature);
  // getline strips the line feed that gpg writes, and the CRLF that mail requires is put in its
  // place.
  for (std::string line; std::getline(lines, line);) armoured += line + "\r\n";
  // The micalg value has to name the digest that was forced on gpg above, SHA256, because gpg's
  // own default could differ.
  return "From: Dana <dana@example.net>\r\nTo: alice@example.org\r\nSubject: Signed note\r\n"
         "Date: Wed, 05 Mar 2025 08:00:00 +0000\r\nMessage-ID: <signed@example.net>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
         "boundary=\"sig\"\r\n\r\n--sig\r\n" +
         part + "\r\n--sig\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n" + armoured +
         "\r\n--sig--\r\n";
}

// Servers and fixture messages live as long as the suite, while the window, data directory and
// account are made anew for each test. The mailbox is therefore shared: a message sent by one test
// stays in the INBOX for the following ones, so subjects must remain distinct.
class ReaderWindowTest : public ::testing::Test {
 protected:
  // One Dovecot and one SMTP server for the suite; each test has its own window and data.
  static void SetUpTestSuite() {
    // Returning here leaves the shared pointers null; SetUp makes the same check first and skips
    // before it touches them.
    if (!test_keyring_available()) return;
    wire_ = new Tripwire();
    dovecot_ = new imap::testing::DovecotFixture(
        std::vector<imap::testing::DovecotUser>{{"alice", "correct horse"}},
        imap::testing::DovecotOptions{.imap_capability = "", .lmtp = true, .rawlog = false});
    // Without Dovecot there is no LMTP port for the SMTP server to deliver to, so set-up stops and
    // SetUp reports Dovecot's own error text.
    if (!dovecot_->running()) return;
    pki_ = new policy::testing::TestPki();
    // Mail accepted by this server is handed to Dovecot over LMTP, which is why Dovecot has to be
    // up and its port known first.
    smtp_ = new smtp::testing::AiosmtpdPeer("plain,lmtp=" + std::to_string(dovecot_->lmtp_port()), pki_->issue({}));
    gpg_home_ = new TempDir();
    const std::string signed_text = signed_message(gpg_home_->path() / "gnupg");
    bool delivered = dovecot_->deliver("alice", "INBOX", plain_message(), "") &&
                     dovecot_->deliver("alice", "INBOX", html_message(*wire_), "");
    // The signed message is optional: without gpg the text is empty, delivery is not tried and the
    // suite still counts as ready. If the text exists, a failed delivery does make the fixtures
    // unready.
    if (!signed_text.empty()) delivered = delivered && dovecot_->deliver("alice", "INBOX", signed_text, "");
    signed_ready_ = !signed_text.empty();
    fixtures_ready_ = delivered;
  }
  static void TearDownTestSuite() {
    // The SMTP server goes first because it delivers into Dovecot. Deleting a null pointer does
    // nothing, so this also works after a set-up that returned early.
    delete smtp_;
    delete pki_;
    delete dovecot_;
    delete wire_;
    delete gpg_home_;
    smtp_ = nullptr;
    pki_ = nullptr;
    dovecot_ = nullptr;
    wire_ = nullptr;
    gpg_home_ = nullptr;
  }

  void SetUp() override {
    if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
    // The pointer is tested before running() and again in the message, because a failed assertion
    // evaluates the message too.
    ASSERT_TRUE(dovecot_ != nullptr && dovecot_->running()) << (dovecot_ ? dovecot_->error() : "no Dovecot");
    ASSERT_TRUE(fixtures_ready_) << "the fixture messages were not delivered";
    // The window starts only after the assertions, so a broken fixture fails at once. The option
    // names the file from which opened() reads the links handed to the opener.
    window_.emplace(dir_.path() / "data",
                    std::vector<std::string>{"--opener-log-for-testing=" + opener_log().string()});
    // The account is entered through the application's own form, so a test body starts with a
    // configured account whose INBOX holds the fixtures.
    ASSERT_TRUE(add_account_through_form(
        window(), {"Alice", "alice@example.org", "alice", "correct horse", dovecot_->plain_port(), smtp_->port()}));
  }
  // Closes the window while dir_, which holds its data and the opener log, still exists.
  void TearDown() override { window_.reset(); }

  DriverSession& window() { return *window_; }
  fs::path opener_log() const { return dir_.path() / "opened.txt"; }
  std::string opened() const { return fs::exists(opener_log()) ? read_text_file(opener_log()) : std::string(); }
  // The opener log once it holds `lines` lines (or after a time-out).
  std::string opened_once(int lines) const {
    // The count is a minimum: surplus lines are returned as well, and after 30 seconds whatever is
    // there comes back. Callers therefore compare the whole text, which catches both missing and
    // unexpected links.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string text = opened();
    while (std::count(text.begin(), text.end(), '\n') < lines && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      text = opened();
    }
    return text;
  }

  // Opens the listed message with this subject; true once the reader shows it.
  bool open_message(const std::string& subject) {
    // The subject goes into an XPath literal in single quotes, so it must not contain one. The
    // long wait leaves room for the new account's first synchronisation to list the message.
    const std::string row = window().element("//li[@data-uid][.//*[normalize-space()='" + subject + "']]//button", 60s);
    if (row.empty()) return false;
    window().click(row);
    // dump() turns the subject into a quoted and escaped JavaScript string. Waiting for the
    // heading to match matters when another message is open already, since the reader would
    // otherwise still show the old one.
    return window().wait_for(
               "(() => { const h = document.querySelector('article[aria-label=Message] h2');"
               " return h && h.textContent === " +
                   json::Json(subject).dump() + "; })()",
               60s) == true;
  }

  // The protection box's label and detail.
  json::Json protection() {
    // The expression stays false until both paragraphs exist; then the answer is an array of label
    // and detail. Callers check is_array to tell this from a time-out.
    return window().wait_for(
        "(() => { const p = document.querySelectorAll('section[aria-label=Protection] p');"
        " return p.length >= 2 && [p[0].textContent, p[1].textContent]; })()",
        60s);
  }

  // The loaded message frame's element id, with its document ready.
  std::string message_frame() {
    // A frame's initial blank document also reports "complete", so the wait asks for a link as
    // well. This makes the helper suitable just for messages whose body shows a link, which the
    // plain and the HTML fixture do.
    const std::string frame = window().element("iframe[title='message body']", 60s);
    window().wait_for(
        "(() => { const f = document.querySelector('iframe[title=\"message body\"]');"
        " return f && f.contentDocument && f.contentDocument.readyState === 'complete'"
        " && f.contentDocument.querySelector('a[href]') !== null; })()",
        60s);
    return frame;
  }
  // The long key is the fixed name that the WebDriver standard gives to an element reference.
  // After this call, element lookups and clicks act inside the frame until leave_frame.
  void enter_frame(const std::string& frame) {
    window().command("POST", "/frame", {{"id", {{"element-6066-11e4-a52e-4f735466cecf", frame}}}});
  }
  // Needed before the next lookup in the shell's own page, because the driver stays in the frame
  // it was last switched to.
  void leave_frame() { window().command("POST", "/frame/parent", json::Json::object()); }

  // The compose dialog's To, Cc and Subject once it shows.
  json::Json compose_fields() {
    // Fields are found by the text of their label. The lookup gives undefined while the dialog is
    // absent, and To is compared with undefined and null explicitly because an empty To, as in a
    // forward, is a valid result that a plain truth test would reject.
    return window().wait_for(
        "(() => { const get = name => { const l = [...document.querySelectorAll('label')]"
        " .find(x => x.querySelector('span') && x.querySelector('span').textContent === name);"
        " return l && l.querySelector('input').value; };"
        " const to = get('To (comma-separated)'); return to !== undefined && to !== null &&"
        " [to, get('Cc'), get('Subject')]; })()",
        30s);
  }
  // Reads the value property, which follows typing and prefills. A non-string answer is returned
  // as its JSON text, so a failed comparison shows what came back.
  std::string message_text() {
    const auto text = window().execute("return document.querySelector('textarea[aria-label=Message]').value;");
    return text.is_string() ? text.get<std::string>() : text.dump();
  }

  static inline Tripwire* wire_ = nullptr;
  static inline imap::testing::DovecotFixture* dovecot_ = nullptr;
  static inline policy::testing::TestPki* pki_ = nullptr;
  static inline smtp::testing::AiosmtpdPeer* smtp_ = nullptr;
  static inline TempDir* gpg_home_ = nullptr;
  static inline bool fixtures_ready_ = false;
  static inline bool signed_ready_ = false;
  // Declared before window_, so it is destroyed after it and the directory outlives the program
  // that uses it.
  TempDir dir_;
  std::optional<DriverSession> window_;
};

TEST_F(ReaderWindowTest, ProtectionBoxSaysWhatTheMessageCarries) {
  struct Row {
    std::string subject;
    std::string label;
  };
  std::vector<Row> rows = {{"Budget", "Not encrypted"}, {"Rich letter", "Not encrypted"}};
  // The signing key exists just in the throw-away gpg home and is never given to the application,
  // so this label is the expected one.
  if (signed_ready_) rows.push_back({"Signed note", "Signed by a key you do not have"});
  for (const auto& row : rows) {
    ASSERT_TRUE(open_message(row.subject)) << row.subject;
    const auto shown = protection();
    ASSERT_TRUE(shown.is_array()) << row.subject << ": " << shown.dump();
    EXPECT_EQ(shown[0], row.label) << row.subject << ": " << shown.dump();
  }
  // The skip comes after the loop, so the two unsigned messages are checked even where gpg is
  // missing.
  if (!signed_ready_) GTEST_SKIP() << "gpg could not make the signed fixture";
  window().screenshot("reader-signed");
}

TEST_F(ReaderWindowTest, MailFrameLoadsNothingAndRunsNoScript) {
  ASSERT_TRUE(open_message("Rich letter"));
  message_frame();
  // The shell can look into the frame's document because the sandbox grants same-origin access;
  // the list mirrors the order of the checks below.
  const auto frame = window().execute(
      "const f = document.querySelector('iframe[title=\"message body\"]');"
      "return [f.getAttribute('sandbox'), f.contentDocument.title, f.contentDocument.scripts.length,"
      " f.contentDocument.querySelectorAll('iframe').length,"
      " [...f.contentDocument.querySelectorAll('a')].map(a => [a.textContent, a.getAttribute('href')])];");
  // Compared as a whole, so an added allow-scripts token would fail here.
  EXPECT_EQ(frame[0], "allow-same-origin") << frame.dump();
  EXPECT_NE(frame[1], "ran") << frame.dump();
  EXPECT_EQ(frame[2], 0) << frame.dump();
  EXPECT_EQ(frame[3], 0) << frame.dump();
  // The refused link keeps its text but has lost its href, which reads as null; the other two keep
  // their targets, including the http one to the tripwire.
  EXPECT_EQ(frame[4], json::Json::parse(R"([["the report", "https://example.org/html-link"], ["this", null], ["here", ")" +
                                         wire_->url("/link") + R"("]])"))
      << frame.dump();
  window().screenshot("reader-html");
  // Give any deferred load its chance; the tripwire must stay untouched.
  EXPECT_FALSE(wire_->hit(1500ms)) << "the mail frame reached the network";
  // Read a second time after the wait above, so a handler that fired late would show as well.
  EXPECT_NE(window().execute("return document.querySelector('iframe[title=\"message body\"]').contentDocument.title;"),
            "ran");
}

// The frame runs no handler, so a link click inside it reaches the shell as a
// navigation of the frame: an allowed link goes to the opener and the frame
// keeps the message; a refused one (its href already removed) does nothing.
TEST_F(ReaderWindowTest, LinkClicksReachTheOpenerOnlyForAllowedSchemes) {
  const std::string still_shown =
      "return document.querySelector('iframe[title=\"message body\"]').contentDocument.body.textContent;";
  ASSERT_TRUE(open_message("Rich letter"));
  enter_frame(message_frame());
  // The refused link is clicked first: had it reached the opener, it would stand at the head of
  // the log and break the exact comparison below.
  window().click(window().element("//a[normalize-space()='this']"));
  window().click(window().element("//a[normalize-space()='the report']"));
  window().click(window().element("//a[normalize-space()='here']"));
  leave_frame();
  EXPECT_EQ(opened_once(2), "https://example.org/html-link\n" + wire_->url("/link") + "\n");
  const auto rich = window().execute(still_shown);
  EXPECT_NE(rich.dump().find("See the report"), std::string::npos) << rich.dump();
  // The link to a listening server was handed over, never loaded by the frame.
  EXPECT_FALSE(wire_->hit(500ms)) << "the frame followed a link";

  // A plain-text body is shown in the same frame, its bare links made clickable.
  ASSERT_TRUE(open_message("Budget"));
  enter_frame(message_frame());
  window().click(window().element("//a[normalize-space()='https://example.org/plain-sheet']"));
  leave_frame();
  // The log grows through the whole test, so the third line follows the two from the HTML message.
  EXPECT_EQ(opened_once(3), "https://example.org/html-link\n" + wire_->url("/link") +
                                "\nhttps://example.org/plain-sheet\n");
  const auto plain = window().execute(still_shown);
  EXPECT_NE(plain.dump().find("The sheet is at"), std::string::npos) << plain.dump();
}

TEST_F(ReaderWindowTest, ReplyReplyAllAndForwardPrefill) {
  ASSERT_TRUE(open_message("Budget"));
  struct Row {
    std::string button;
    json::Json fields;  // To, Cc, Subject
  };
  // Reply to all moves Bob from To into Cc ahead of Carol and leaves out both spellings of the
  // account's own address. Forward starts with no recipients.
  const std::vector<Row> rows = {
      {"Reply", json::Json::array({"Grace Hopper <grace@example.org>", "", "Re: Budget"})},
      {"Reply to all", json::Json::array({"Grace Hopper <grace@example.org>",
                                          "Bob <bob@example.net>, Carol <carol@example.net>", "Re: Budget"})},
      {"Forward", json::Json::array({"", "", "Fwd: Budget"})},
  };
  for (const auto& row : rows) {
    window().click(window().button(row.button));
    EXPECT_EQ(compose_fields(), row.fields) << row.button;
    if (row.button == "Reply to all") window().screenshot("compose-reply-all");
    if (row.button == "Forward") {
      const std::string text = message_text();
      // The text opens with two line breaks, which leaves empty space above the quoted header
      // block for the user's own words.
      EXPECT_TRUE(
          text.starts_with("\n\n---------- Forwarded message ----------\nFrom: Grace Hopper <grace@example.org>\n"))
          << text;
      EXPECT_NE(text.find("\nSubject: Budget\n"), std::string::npos) << text;
      EXPECT_NE(text.find("The sheet is at https://example.org/plain-sheet today."), std::string::npos) << text;
    }
    window().click(window().button("Close"));
    // The next round must not start before the dialog is gone, or compose_fields could read the
    // old one.
    ASSERT_EQ(window().wait_for("document.querySelector('textarea[aria-label=Message]') === null"), true);
  }
}

TEST_F(ReaderWindowTest, SendingShowsTheReportAndTheMessageArrives) {
  const std::string subject = "Sent from the window";
  window().click(window().button("Compose"));
  // Alice writes to herself, so the message travels through the SMTP server and LMTP back into the
  // INBOX that is searched below.
  window().type(window().element("//label[span[text()='To (comma-separated)']]/input"), "alice@example.org");
  window().type(window().element("//label[span[text()='Subject']]/input"), subject);
  window().type(window().element("textarea[aria-label=Message]"), "Delivered through the window.");
  // The own address has no key to encrypt to: sending in the clear is the user's explicit choice.
  window().click(window().element("//label[span[text()='Protection']]//option[@value='clear']"));
  window().click(window().button("Send"));
  // An empty object stands in while neither element exists; its innerText is undefined, so the
  // wait goes on. A form alert also ends the wait, and its text then appears in the failed
  // comparison instead of a bare time-out.
  const auto report = window().wait_for(
      "(document.querySelector('[data-testid=send-report]') || document.querySelector('form [role=alert]') || {})"
      ".innerText",
      120s);
  ASSERT_TRUE(report.is_string()) << report.dump();
  EXPECT_EQ(report,
            "Message accepted by the server.\nPGP: not encrypted\nSent copy saved to the provider.\n"
            "alice@example.org: accepted\n");
  window().screenshot("compose-send-report");
  // Sending again is refused once the server took the data.
  EXPECT_EQ(window().execute("return [...document.querySelectorAll('button')].find(b => b.textContent === 'Send')"
                             ".disabled;"),
            true);

  // Acceptance by the server and arrival in the mailbox are separate steps, so the search is
  // repeated, up to 100 times with pauses of 100 ms, about ten seconds plus the commands' own
  // time.
  std::optional<std::string> found;
  for (int attempt = 0; attempt < 100; ++attempt) {
    found = dovecot_->doveadm({"search", "-u", "alice", "mailbox", "INBOX", "header", "Subject", subject});
    if (found && !found->empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(found.has_value() && !found->empty()) << "the message did not arrive";
  const auto body =
      dovecot_->doveadm({"fetch", "-u", "alice", "body", "mailbox", "INBOX", "header", "Subject", subject});
  EXPECT_NE(body.value_or("").find("Delivered through the window."), std::string::npos) << body.value_or("");
}

TEST_F(ReaderWindowTest, TypedMessageSurvivesTheIdleLock) {
  ASSERT_TRUE(window().invoke("applock_arm", {{"pin", "135790"}})["ok"].is_string());
  // The reply carries the value now in force, so this confirms that 60 seconds was taken unchanged
  // before the test relies on it.
  ASSERT_EQ(
      window().invoke("settings_set", {{"settings", {{"auto_lock_after_secs", 60}}}})["ok"]["auto_lock_after_secs"],
      60);
  ASSERT_TRUE(open_message("Budget"));
  window().click(window().button("Reply"));
  ASSERT_TRUE(compose_fields().is_array());
  window().type(window().element("textarea[aria-label=Message]"), "Half-written answer");
  // No activity from here: the idle check locks after a minute.
  const auto locked = window().wait_for(
      "document.querySelector('h1') && document.querySelector('h1').textContent === 'Quillpost is locked'", 120s);
  ASSERT_EQ(locked, true);
  // The draft must have left the page entirely while locked, and not merely be covered by the lock
  // screen.
  EXPECT_EQ(window().execute("return document.querySelector('textarea[aria-label=Message]');"), nullptr);
  window().type(window().element("input[placeholder=PIN]"), "135790");
  window().click(window().button("Unlock"));
  // Recipients and subject are checked along with the typed text, so the whole draft has to come
  // back after the unlock.
  EXPECT_EQ(compose_fields(), json::Json::array({"Grace Hopper <grace@example.org>", "", "Re: Budget"}));
  EXPECT_EQ(message_text(), "Half-written answer");
}

}  // namespace
}  // namespace larkspine::mail::desktop::testing
