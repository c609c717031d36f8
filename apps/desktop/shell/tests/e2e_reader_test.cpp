// The reader and the compose dialog in the real window, driven by
// WebKitWebDriver against the real back end, one Dovecot (with LMTP) and one
// aiosmtpd delivering into it for the whole suite, and gnome-keyring: the
// protection box, the mail frame's isolation, links reaching the opener,
// reply and forward prefills, sending, and a typed message across the lock;
// also saved attachments, drafts that keep their files, and encrypted sending.

#include "e2e_support.hpp"

#include <larkspine/mail/core/base64.hpp>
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
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace larkspine::mail::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a shell command and returns its standard output.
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

// A loopback TCP listener that only counts who knocks: the remote content of
// the fixtures points here, and nothing may ever connect.
class Tripwire {
 public:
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
  Tripwire(const Tripwire&) = delete;
  Tripwire& operator=(const Tripwire&) = delete;
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // True when a connection is waiting.
  bool hit(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string plain_message() {
  return "From: Grace Hopper <grace@example.org>\r\nTo: alice@example.org, Bob <bob@example.net>\r\n"
         "Cc: Carol <carol@example.net>, ALICE@example.org\r\nSubject: Budget\r\n"
         "Date: Mon, 03 Mar 2025 09:00:00 +0000\r\nMessage-ID: <plain@example.org>\r\n\r\n"
         "The sheet is at https://example.org/plain-sheet today.\r\n";
}

// A plain message with this sender and subject.
std::string simple_message(const std::string& from, const std::string& subject, const std::string& text) {
  return "From: " + from + "\r\nTo: alice@example.org\r\nSubject: " + subject +
         "\r\nDate: Sun, 09 Mar 2025 08:00:00 +0000\r\n\r\n" + text + "\r\n";
}

// Links of each kind, remote images and every way a script could run, all
// aimed at the tripwire or at the frame's own title.
std::string html_message(const Tripwire& wire) {
  const std::string body =
      "<html><head><title>still</title><script>document.title='ran';fetch('" + wire.url("/script") +
      "')</script><link rel=stylesheet href='" + wire.url("/sheet.css") +
      "'></head>"
      "<body onload=\"document.title='ran'\"><p>See <a href=\"https://example.org/html-link\">the report</a>"
      " and <a href=\"javascript:document.title='ran'\">this</a>, mirrored <a href=\"" +
      wire.url("/link") +
      "\">here</a>.</p>"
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
  fs::permissions(home, fs::perms::owner_all);
  const std::string gpg = "gpg --homedir '" + home.string() + "' --batch --no-tty --quiet ";
  command_output(gpg + "--passphrase '' --quick-gen-key 'Dana <dana@example.net>' default default never 2>&1");
  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\nSigned words.\r\n";
  const fs::path part_file = home / "part.txt";
  std::ofstream(part_file, std::ios::binary) << part;
  const std::string signature =
      command_output(gpg + "--armor --digest-algo SHA256 --detach-sign -o - '" + part_file.string() + "'");
  if (signature.find("BEGIN PGP SIGNATURE") == std::string::npos) return {};
  std::string armoured;
  std::istringstream lines(signature);
  for (std::string line; std::getline(lines, line);) armoured += line + "\r\n";
  return "From: Dana <dana@example.net>\r\nTo: alice@example.org\r\nSubject: Signed note\r\n"
         "Date: Wed, 05 Mar 2025 08:00:00 +0000\r\nMessage-ID: <signed@example.net>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
         "boundary=\"sig\"\r\n\r\n--sig\r\n" +
         part + "\r\n--sig\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n" + armoured +
         "\r\n--sig--\r\n";
}

// A second correspondent whose key the user imports: his gpg home, armoured
// public key and fingerprint; fields stay empty when gpg is not there.
struct Correspondent {
  fs::path home;
  std::string gpg;  // the gpg command line for his home
  std::string public_key;
  std::string fingerprint;
};

Correspondent make_correspondent(const fs::path& home, const std::string& user_id, const std::string& address) {
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  Correspondent made{
      home, "gpg --homedir '" + home.string() + "' --batch --no-tty --quiet --trust-model always ", {}, {}};
  command_output(made.gpg + "--passphrase '' --quick-gen-key '" + user_id + "' default default never 2>&1");
  made.public_key = command_output(made.gpg + "--armor --export " + address);
  const std::string listing = command_output(made.gpg + "--with-colons --fingerprint " + address);
  if (const auto fpr = listing.find("\nfpr:::::::::"); fpr != std::string::npos) {
    made.fingerprint = listing.substr(fpr + 13, 40);
  }
  return made;
}

// Text with CRLF line ends, as a message carries it.
std::string crlf_lines(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out += line + "\r\n";
  return out;
}

// A long plain-text message: about 600 KB of numbered lines ending in a line
// with a link (long_plain_text).
constexpr const char* kLongSubject = "Minutes of the year";
std::string long_plain_message() {
  return "From: Grace Hopper <grace@example.org>\r\nTo: alice@example.org\r\nSubject: " + std::string(kLongSubject) +
         "\r\nDate: Sun, 09 Mar 2025 09:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" +
         crlf_lines(long_plain_text(600'000));
}

// A plain-text message whose lines are aligned with runs of spaces and tabs,
// with a long line of words and a long word that must wrap in the frame.
constexpr const char* kSpacingSubject = "Aligned figures";
const std::vector<std::string>& spacing_lines() {
  static const std::vector<std::string> lines = [] {
    std::string words;
    for (int i = 0; i < 60; ++i) words += "figure" + std::to_string(i) + " ";
    return std::vector<std::string>{
        "Aligned figures, as sent:", "0000014     four leading spaces and    four inside",
        "    indented by four",      "\ta tab first, then\tone inside",
        "Item        Count",         words + "end.",
        std::string(400, 'x'),       "See https://example.org/figures today.",
    };
  }();
  return lines;
}
std::string spacing_message() {
  std::string text;
  for (const std::string& line : spacing_lines()) text += line + "\n";
  return "From: Grace Hopper <grace@example.org>\r\nTo: alice@example.org\r\nSubject: " + std::string(kSpacingSubject) +
         "\r\nDate: Sun, 09 Mar 2025 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" +
         crlf_lines(text);
}

// A PGP/MIME signed message over `signed_words`, carrying `shown_words` as its
// text: the same words for a genuine signature, others for a forged one.
std::string signed_by(const Correspondent& signer, const std::string& from, const std::string& subject,
                      const std::string& signed_words, const std::string& shown_words) {
  const auto part = [](const std::string& words) {
    return "Content-Type: text/plain; charset=utf-8\r\n\r\n" + words + "\r\n";
  };
  const fs::path part_file = signer.home / "signed-part.txt";
  std::ofstream(part_file, std::ios::binary) << part(signed_words);
  const std::string signature =
      command_output(signer.gpg + "--armor --digest-algo SHA256 --detach-sign -o - '" + part_file.string() + "'");
  if (signature.find("BEGIN PGP SIGNATURE") == std::string::npos) return {};
  return "From: " + from + "\r\nTo: alice@example.org\r\nSubject: " + subject +
         "\r\nDate: Thu, 06 Mar 2025 08:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
         "boundary=\"sig\"\r\n\r\n--sig\r\n" +
         part(shown_words) + "\r\n--sig\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n" +
         crlf_lines(signature) + "\r\n--sig--\r\n";
}

// A PGP/MIME encrypted message to alice@example.org (whose key `sender`'s
// home holds by then) over `inner`, signed inside by the sender when asked.
std::string encrypted_by(const Correspondent& sender, const std::string& subject, const std::string& inner, bool sign) {
  const fs::path inner_file = sender.home / "inner.txt";
  std::ofstream(inner_file, std::ios::binary) << inner;
  const std::string armoured = command_output(sender.gpg + "--armor " + (sign ? "--sign " : "") +
                                              "--encrypt -r alice@example.org -o - '" + inner_file.string() + "'");
  if (armoured.find("BEGIN PGP MESSAGE") == std::string::npos) return {};
  return "From: Frank <frank@example.net>\r\nTo: alice@example.org\r\nSubject: " + subject +
         "\r\nDate: Fri, 07 Mar 2025 08:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=E\r\n\r\n"
         "--E\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
         "--E\r\nContent-Type: application/octet-stream\r\n\r\n" +
         crlf_lines(armoured) + "\r\n--E--\r\n";
}

// Bytes of every value, so a saved or sent copy that is cut, re-encoded or
// treated as text does not pass for the original.
std::string binary_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed + i / 256) & 0xff);
  return bytes;
}

std::string attachment_message(const std::string& bytes) {
  return "From: Grace Hopper <grace@example.org>\r\nTo: alice@example.org\r\nSubject: Files attached\r\n"
         "Date: Sat, 08 Mar 2025 08:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\nContent-Type: text/plain\r\n\r\n"
         "The figures, as promised.\r\n--M\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"figures.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64_lines(bytes) + "--M--\r\n";
}

// The message text with every line break and blank taken out, so a Base64
// body can be found whatever its line length.
std::string without_white_space(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; });
  return text;
}

class ReaderWindowTest : public ::testing::Test {
 protected:
  // One Dovecot and one SMTP server for the suite; each test has its own window and data.
  static void SetUpTestSuite() {
    if (!test_keyring_available()) return;
    wire_ = new Tripwire();
    dovecot_ = new imap::testing::DovecotFixture(
        std::vector<imap::testing::DovecotUser>{{"alice", "correct horse"}, {"frank", "battery staple"}},
        imap::testing::DovecotOptions{.imap_capability = "", .lmtp = true, .rawlog = false});
    if (!dovecot_->running()) return;
    pki_ = new policy::testing::TestPki();
    smtp_ = new smtp::testing::AiosmtpdPeer("plain,lmtp=" + std::to_string(dovecot_->lmtp_port()), pki_->issue({}));
    gpg_home_ = new TempDir();
    const std::string signed_text = signed_message(gpg_home_->path() / "gnupg");
    bool delivered = dovecot_->deliver("alice", "INBOX", plain_message(), "") &&
                     dovecot_->deliver("alice", "INBOX", html_message(*wire_), "");
    if (!signed_text.empty()) delivered = delivered && dovecot_->deliver("alice", "INBOX", signed_text, "");
    signed_ready_ = !signed_text.empty();
    attachment_bytes_ = binary_bytes(5000, 7);
    delivered = delivered && dovecot_->deliver("alice", "INBOX", attachment_message(attachment_bytes_), "") &&
                dovecot_->deliver("alice", "INBOX", long_plain_message(), "") &&
                dovecot_->deliver("alice", "INBOX", spacing_message(), "");
    frank_ = new Correspondent(
        make_correspondent(gpg_home_->path() / "frank", "Frank <frank@example.net>", "frank@example.net"));
    if (!frank_->fingerprint.empty()) {
      const std::string from = "Frank <frank@example.net>";
      const std::string genuine = signed_by(*frank_, from, "Signed by Frank", "Frank wrote this.", "Frank wrote this.");
      const std::string forged = signed_by(*frank_, from, "Altered after signing", "Pay 10 euros.", "Pay 10000 euros.");
      frank_ready_ = !genuine.empty() && !forged.empty() && dovecot_->deliver("alice", "INBOX", genuine, "") &&
                     dovecot_->deliver("alice", "INBOX", forged, "");
    }
    fixtures_ready_ = delivered;
  }
  static void TearDownTestSuite() {
    delete smtp_;
    delete pki_;
    delete dovecot_;
    delete wire_;
    delete gpg_home_;
    delete frank_;
    frank_ = nullptr;
    smtp_ = nullptr;
    pki_ = nullptr;
    dovecot_ = nullptr;
    wire_ = nullptr;
    gpg_home_ = nullptr;
  }

  void SetUp() override {
    if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
    ASSERT_TRUE(dovecot_ != nullptr && dovecot_->running()) << (dovecot_ ? dovecot_->error() : "no Dovecot");
    ASSERT_TRUE(fixtures_ready_) << "the fixture messages were not delivered";
    fs::create_directories(dialogs());
    window_.emplace(dir_.path() / "data",
                    std::vector<std::string>{"--opener-log-for-testing=" + opener_log().string(),
                                             "--dialog-answers-for-testing=" + dialogs().string()});
    ASSERT_TRUE(add_account_through_form(
        window(), {"Alice", "alice@example.org", "alice", "correct horse", dovecot_->plain_port(), smtp_->port()}));
  }
  void TearDown() override { window_.reset(); }

  DriverSession& window() { return *window_; }
  fs::path opener_log() const { return dir_.path() / "opened.txt"; }
  // Where the test's dialog plugin takes its answers from and logs its requests.
  fs::path dialogs() const { return dir_.path() / "dialogs"; }
  std::string opened() const { return fs::exists(opener_log()) ? read_text_file(opener_log()) : std::string(); }
  // The opener log once it holds `lines` lines (or after a time-out).
  std::string opened_once(int lines) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string text = opened();
    while (std::count(text.begin(), text.end(), '\n') < lines && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      text = opened();
    }
    return text;
  }

  // Opens the listed message with this subject; true once the reader shows it.
  bool open_message(const std::string& subject) { return open_listed_message(window(), subject); }

  // The protection box's label and detail.
  json::Json protection() {
    return window().wait_for(
        "(() => { const p = document.querySelectorAll('section[aria-label=Protection] p');"
        " return p.length >= 2 && [p[0].textContent, p[1].textContent]; })()",
        60s);
  }

  // The loaded message frame's element id, with its document ready.
  std::string message_frame() {
    const std::string frame = window().element("iframe[title='message body']", 60s);
    window().wait_for(
        "(() => { const f = document.querySelector('iframe[title=\"message body\"]');"
        " return f && f.contentDocument && f.contentDocument.readyState === 'complete'"
        " && f.contentDocument.querySelector('a[href]') !== null; })()",
        60s);
    return frame;
  }
  void enter_frame(const std::string& frame) {
    window().command("POST", "/frame", {{"id", {{"element-6066-11e4-a52e-4f735466cecf", frame}}}});
  }
  void leave_frame() { window().command("POST", "/frame/parent", json::Json::object()); }

  // The compose dialog's To, Cc and Subject once it shows.
  json::Json compose_fields() {
    return window().wait_for(
        "(() => { const get = name => { const l = [...document.querySelectorAll('label')]"
        " .find(x => x.querySelector('span') && x.querySelector('span').textContent === name);"
        " return l && l.querySelector('input').value; };"
        " const to = get('To (comma-separated)'); return to !== undefined && to !== null &&"
        " [to, get('Cc'), get('Subject')]; })()",
        30s);
  }
  std::string message_text() {
    const auto text = window().execute("return document.querySelector('textarea[aria-label=Message]').value;");
    return text.is_string() ? text.get<std::string>() : text.dump();
  }

  std::string account_id() {
    const auto listed = window().invoke("accounts_list");
    return listed["ok"].is_array() && !listed["ok"].empty() ? listed["ok"][0]["id"].get<std::string>() : "";
  }
  // Shows another folder and then this one again: the list is read afresh.
  void show_folder_again(const std::string& folder, const std::string& via) {
    for (const std::string& name : {via, folder}) {
      window().click(window().element("//aside[@aria-label='Folders']//button[normalize-space()='" + name + "']"));
    }
  }
  // Fills the compose dialog that is open and sends with this protection
  // choice; the send report's text, or why none came.
  std::string send_composed(const std::string& to, const std::string& subject, const std::string& text,
                            const std::string& protection) {
    if (!to.empty()) window().type(window().element("//label[span[text()='To (comma-separated)']]/input"), to);
    if (!subject.empty()) window().type(window().element("//label[span[text()='Subject']]/input"), subject);
    if (!text.empty()) window().type(window().element("textarea[aria-label=Message]"), text);
    window().click(window().element("//label[span[text()='Protection']]//option[@value='" + protection + "']"));
    window().click(window().button("Send"));
    const auto report = window().wait_for(
        "(document.querySelector('[data-testid=send-report]') || document.querySelector('form [role=alert]') || {})"
        ".innerText",
        120s);
    return report.is_string() ? report.get<std::string>() : report.dump();
  }
  // The whole stored text of the one message in this user's folder with this
  // subject, once there is exactly one (or empty after a time-out).
  static std::string stored_message(const std::string& user, const std::string& folder, const std::string& subject) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const auto uids = dovecot_->doveadm({"search", "-u", user, "mailbox", folder, "header", "Subject", subject});
      const std::string found = uids.value_or("");
      if (std::count(found.begin(), found.end(), '\n') == 1) {
        return dovecot_->doveadm({"fetch", "-u", user, "text", "mailbox", folder, "header", "Subject", subject})
            .value_or("");
      }
      if (std::chrono::steady_clock::now() > deadline) return {};
      std::this_thread::sleep_for(100ms);
    }
  }

  // The flags the server holds for the one message with this subject in alice's INBOX.
  static std::string server_flags(const std::string& subject) {
    return dovecot_->doveadm({"fetch", "-u", "alice", "flags", "mailbox", "INBOX", "header", "Subject", subject})
        .value_or("?");
  }

  static inline Tripwire* wire_ = nullptr;
  static inline imap::testing::DovecotFixture* dovecot_ = nullptr;
  static inline policy::testing::TestPki* pki_ = nullptr;
  static inline smtp::testing::AiosmtpdPeer* smtp_ = nullptr;
  static inline TempDir* gpg_home_ = nullptr;
  static inline bool fixtures_ready_ = false;
  static inline bool signed_ready_ = false;
  static inline Correspondent* frank_ = nullptr;
  static inline bool frank_ready_ = false;
  static inline std::string attachment_bytes_;
  TempDir dir_;
  std::optional<DriverSession> window_;
};

TEST_F(ReaderWindowTest, ProtectionBoxSaysWhatTheMessageCarries) {
  struct Row {
    std::string subject;
    std::string label;
    std::string detail;
    std::string tone;
  };
  const std::string clear = "This message travelled in the clear. Anyone handling it could read it.";
  const auto check = [&](const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      ASSERT_TRUE(open_message(row.subject)) << row.subject;
      const auto shown = protection();
      ASSERT_TRUE(shown.is_array()) << row.subject << ": " << shown.dump();
      EXPECT_EQ(shown[0], row.label) << row.subject << ": " << shown.dump();
      EXPECT_EQ(shown[1], row.detail) << row.subject << ": " << shown.dump();
      EXPECT_EQ(window().execute("return document.querySelector('section[aria-label=Protection]').dataset.tone;"),
                row.tone)
          << row.subject;
    }
  };
  std::vector<Row> rows = {{"Budget", "Not encrypted", clear, "neutral"},
                           {"Rich letter", "Not encrypted", clear, "neutral"}};
  if (signed_ready_) {
    rows.push_back({"Signed note", "Signed by a key you do not have",
                    "This message is signed, but the key that signed it is not in your contacts, so nothing about "
                    "the sender can be confirmed.",
                    "warn"});
  }
  check(rows);
  if (!signed_ready_) GTEST_SKIP() << "gpg could not make the signed fixture";
  window().screenshot("reader-signed");
  if (!frank_ready_) GTEST_SKIP() << "gpg could not make the second correspondent's fixtures";

  // Frank's key becomes known, unverified, as the keys dialog imports it.
  const std::string account = account_id();
  const auto imported = window().invoke(
      "pgp_import_peer_key",
      {{"input", {{"account_id", account}, {"address", "frank@example.net"}, {"public_key", frank_->public_key}}}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();

  // A send to him with the default choice is encrypted (an unverified key is
  // enough short of "Require encryption") and arrives as PGP/MIME that only his key opens. It
  // also carries the account's own key (Autocrypt), which gpg encrypts to below.
  window().click(window().button("Compose"));
  EXPECT_EQ(send_composed("frank@example.net", "Sealed for Frank", "Only Frank reads this.", "when_possible"),
            "Message accepted by the server.\nPGP: encrypted\nSent copy saved to the provider.\n"
            "frank@example.net: accepted\n");
  window().screenshot("compose-encrypted-report");
  window().click(window().button("Close"));
  const std::string arrived = stored_message("frank", "INBOX", "Sealed for Frank");
  ASSERT_FALSE(arrived.empty()) << "the encrypted message did not arrive";
  EXPECT_NE(arrived.find("Content-Type: multipart/encrypted;"), std::string::npos) << arrived;
  EXPECT_NE(arrived.find("protocol=\"application/pgp-encrypted\""), std::string::npos) << arrived;
  EXPECT_EQ(arrived.find("Only Frank reads this."), std::string::npos) << "the text travelled in the clear";
  const auto armour_begin = arrived.find("-----BEGIN PGP MESSAGE-----");
  const auto armour_end = arrived.find("-----END PGP MESSAGE-----");
  ASSERT_TRUE(armour_begin != std::string::npos && armour_end != std::string::npos) << arrived;
  std::ofstream(frank_->home / "arrived.asc", std::ios::binary)
      << arrived.substr(armour_begin, armour_end + 25 - armour_begin) << "\n";
  EXPECT_NE(command_output(frank_->gpg + "--decrypt -o - '" + (frank_->home / "arrived.asc").string() + "' 2>&1")
                .find("Only Frank reads this."),
            std::string::npos);

  const auto autocrypt = arrived.find("\nAutocrypt: ");
  ASSERT_NE(autocrypt, std::string::npos) << arrived;
  auto value_end = arrived.find('\n', autocrypt + 1);
  while (value_end != std::string::npos && value_end + 1 < arrived.size() &&
         (arrived[value_end + 1] == ' ' || arrived[value_end + 1] == '\t')) {
    value_end = arrived.find('\n', value_end + 1);
  }
  const std::string field = arrived.substr(autocrypt, value_end - autocrypt);
  const auto keydata = field.find("keydata=");
  ASSERT_NE(keydata, std::string::npos) << field;
  const auto own_key = base64_decode_mail(field.substr(keydata + 8));
  std::ofstream(frank_->home / "alice.pgp", std::ios::binary)
      .write(reinterpret_cast<const char*>(own_key.data()), static_cast<std::streamsize>(own_key.size()));
  command_output(frank_->gpg + "--import '" + (frank_->home / "alice.pgp").string() + "' 2>&1");

  const std::string inner =
      "Content-Type: multipart/mixed; boundary=I\r\n\r\n--I\r\nContent-Type: text/plain\r\n\r\n"
      "The plan is inside.\r\n--I\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
      "attachment; filename=\"plan.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAECAwQF\r\n--I--\r\n";
  const std::string sealed = encrypted_by(*frank_, "Sealed note", inner, false);
  const std::string sealed_signed = encrypted_by(
      *frank_, "Sealed and signed", "Content-Type: text/plain; charset=utf-8\r\n\r\nFrank sealed this.\r\n", true);
  ASSERT_FALSE(sealed.empty() || sealed_signed.empty()) << "gpg could not encrypt to the account's own key";
  ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", sealed, "") &&
              dovecot_->deliver("alice", "INBOX", sealed_signed, ""));
  show_folder_again("Inbox", "Drafts");

  // Imported but never compared, his key proves the signature, not the sender.
  check({{"Signed by Frank", "Signed · sender unverified",
          "The signature is genuine, but no one has compared this key's fingerprint yet, and the message travelled in "
          "the clear.",
          "warn"}});
  window().screenshot("reader-signed-unverified");
  check({
      {"Altered after signing", "Signature failed",
       "This message claims a signature that did not verify. Treat the sender as unconfirmed.", "bad"},
      {"Sealed note", "Encrypted · unsigned", "Only you could read this, but nothing proves who sent it.", "warn"},
  });
  window().screenshot("reader-encrypted");
  // Its attachment is listed but, inside the encryption, offered for no saving.
  const auto listed = window().execute(
      "const s = document.querySelector('article[aria-label=Message] section[aria-label=Attachments]');"
      "return s && [s.innerText.includes('These travelled inside the encryption.'),"
      " s.querySelectorAll('button').length, s.querySelector('li').textContent];");
  EXPECT_EQ(listed, json::Json::parse(R"([true, 0, "plan.bin · 6 B"])")) << listed.dump();
  ASSERT_TRUE(open_message("Altered after signing"));
  window().screenshot("reader-forged");
  check({{"Sealed and signed", "Encrypted · sender unverified",
          "Only you could read this. The signature is genuine, but the key was learned automatically and no one has "
          "compared fingerprints yet.",
          "warn"}});

  // Once the fingerprint is compared, the same message names a verified sender.
  const auto verified = window().invoke(
      "pgp_verify_peer_key",
      {{"input", {{"account_id", account}, {"address", "frank@example.net"}, {"fingerprint", frank_->fingerprint}}}});
  ASSERT_TRUE(verified.contains("ok")) << verified.dump();
  // Signed in the clear by the checked key, the sender is confirmed.
  check({{"Signed by Frank", "Signed · not encrypted",
          "The sender is confirmed, but the message travelled in the clear and the provider could read it.", "warn"}});
  window().screenshot("reader-signed-known");
  check({{"Sealed and signed", "Encrypted · verified sender",
          "Only you could read this, and it was signed by a key you have checked in person.", "good"}});
  EXPECT_EQ(window().execute("return [...document.querySelectorAll('section[aria-label=Protection] p')]"
                             ".some(p => p.textContent === arguments[0]);",
                             json::Json::array({"Signer " + frank_->fingerprint})),
            true)
      << "the signer line does not name Frank's key";
  window().screenshot("reader-encrypted-verified");

  // One's own signed mail, read in Sent, names a confirmed sender.
  window().click(window().button("Compose"));
  EXPECT_EQ(send_composed("alice@example.org", "Signed by me", "My own words.", "sign_only"),
            "Message accepted by the server.\nPGP: signed\nSent copy saved to the provider.\n"
            "alice@example.org: accepted\n");
  window().click(window().button("Done"));
  window().click(window().element("//aside[@aria-label='Folders']//button[span[text()='Sent']]"));
  check({{"Signed by me", "Signed · not encrypted",
          "The sender is confirmed, but the message travelled in the clear and the provider could read it.", "warn"}});
  window().screenshot("reader-own-signed");
}

TEST_F(ReaderWindowTest, AttachmentsKeepTheirBytesWhenSavedAndThroughADraft) {
  const auto sha256 = [](const fs::path& file) {
    return command_output("sha256sum '" + file.string() + "'").substr(0, 64);
  };
  // The save panel's answer is where the reader writes the attachment.
  ASSERT_TRUE(open_message("Files attached"));
  const fs::path saved = dir_.path() / "saved" / "figures.bin";
  fs::create_directories(saved.parent_path());
  write_text_file(dialogs() / "dialog-answer.json", json::Json(saved.string()).dump());
  window().click(window().button("Save figures.bin"));
  EXPECT_EQ(window().wait_for("(document.querySelector('[data-testid=reader-notice]') || {}).textContent", 60s),
            "Saved figures.bin.");
  const fs::path original = dir_.path() / "original.bin";
  std::ofstream(original, std::ios::binary) << attachment_bytes_;
  ASSERT_TRUE(fs::exists(saved));
  const std::string expected_hash = sha256(original);
  ASSERT_TRUE(expected_hash.size() == 64 && expected_hash.find_first_not_of("0123456789abcdef") == std::string::npos)
      << expected_hash;
  EXPECT_EQ(sha256(saved), expected_hash);
  EXPECT_EQ(read_text_file(dialogs() / "dialog-requests.jsonl"),
            std::string(R"({"command":"dialog.save","options":{"defaultPath":"figures.bin"}})") + "\n");
  window().screenshot("reader-attachment-saved");

  // A draft with a local file, saved, reopened from Drafts and edited, keeps the file.
  const std::string file_bytes = binary_bytes(3000, 91);
  const std::string encoded = base64_encode(file_bytes);
  const fs::path local = dir_.path() / "local" / "plan.dat";
  fs::create_directories(local.parent_path());
  std::ofstream(local, std::ios::binary) << file_bytes;
  write_text_file(dialogs() / "dialog-answer.json", json::Json::array({local.string()}).dump());
  const std::string subject = "Draft with a file";
  const auto attachments_shown = [&] {
    return window().wait_for(
        "(() => { const li = [...document.querySelectorAll('ul[aria-label=Attachments] li')];"
        " return li.length > 0 && li.map(x => x.textContent); })()");
  };
  const auto save_draft = [&] {
    window().click(window().button("Save draft"));
    return window().wait_for(
        "document.body.innerText.includes('Draft saved to the provider. Drafts are not PGP-encrypted until you send "
        "them.')",
        60s);
  };
  window().click(window().button("Compose"));
  window().type(window().element("//label[span[text()='To (comma-separated)']]/input"), "alice@example.org");
  window().type(window().element("//label[span[text()='Subject']]/input"), subject);
  window().type(window().element("textarea[aria-label=Message]"), "First words.");
  window().click(window().button("Attach files"));
  EXPECT_EQ(attachments_shown(), json::Json::array({"plan.dat"}));
  ASSERT_EQ(save_draft(), true);
  EXPECT_NE(without_white_space(stored_message("alice", "Drafts", subject)).find(encoded), std::string::npos)
      << "the first draft lacks the file";
  window().click(window().button("Close"));

  show_folder_again("Drafts", "Inbox");
  ASSERT_TRUE(open_message(subject));
  window().click(window().button("Edit / Send draft"));
  EXPECT_EQ(attachments_shown(), json::Json::array({"plan.dat (3 KB)"}));
  EXPECT_EQ(message_text(), "First words.");
  window().type(window().element("textarea[aria-label=Message]"), " Then more.");
  window().screenshot("compose-draft-reopened");
  ASSERT_EQ(save_draft(), true);
  // The saved draft replaced the first one and still carries the file.
  const std::string second = stored_message("alice", "Drafts", subject);
  ASSERT_FALSE(second.empty()) << "Drafts does not hold exactly one copy of the draft";
  EXPECT_NE(second.find("First words. Then more."), std::string::npos) << second;
  EXPECT_NE(without_white_space(second).find(encoded), std::string::npos) << "the edited draft lost the file";

  // Sent from there, the message carries the file too and the draft goes.
  EXPECT_EQ(send_composed("", "", "", "clear"),
            "Message accepted by the server.\nPGP: not encrypted\nSent copy saved to the provider.\n"
            "alice@example.org: accepted\n");
  const std::string delivered = stored_message("alice", "INBOX", subject);
  ASSERT_FALSE(delivered.empty()) << "the sent draft did not arrive";
  EXPECT_NE(delivered.find("First words. Then more."), std::string::npos) << delivered;
  EXPECT_NE(without_white_space(delivered).find(encoded), std::string::npos) << "the sent message lost the file";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string left = "?";
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    left =
        dovecot_->doveadm({"search", "-u", "alice", "mailbox", "Drafts", "header", "Subject", subject}).value_or("?");
    if (!left.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "") << "the draft stayed after the send";
}

// A send pressed the moment "Draft saved" shows: the send's clean-up and the
// window's both reach the one draft, which counts as removed once, so no
// clean-up is said to be pending. The draft is removed for good: nothing of
// it is left in Drafts or in the Trash.
TEST_F(ReaderWindowTest, ASendRightAfterASaveLeavesNoDraftAnywhere) {
  const std::string subject = "Saved then sent at once";
  window().click(window().button("Compose"));
  window().type(window().element("//label[span[text()='To (comma-separated)']]/input"), "frank@example.net");
  window().type(window().element("//label[span[text()='Subject']]/input"), subject);
  window().type(window().element("textarea[aria-label=Message]"), "Saved, then sent straight away.");
  window().click(window().element("//label[span[text()='Protection']]//option[@value='clear']"));
  window().click(window().button("Save draft"));
  ASSERT_EQ(window().wait_for("document.body.innerText.includes('Draft saved to the provider.')", 60s), true);
  EXPECT_EQ(send_composed("", "", "", "clear"),
            "Message accepted by the server.\nPGP: not encrypted\nSent copy saved to the provider.\n"
            "frank@example.net: accepted\n");
  // The window's own clean-up has answered once Send no longer reads "Sending…".
  EXPECT_EQ(window().wait_for("[...document.querySelectorAll('button')].some(b => b.textContent === 'Send')", 60s),
            true);
  EXPECT_EQ(window().execute("return document.body.innerText.includes('draft cleanup');"), false)
      << "a clean-up was said to be pending or to have failed";
  const auto search = [&](const std::string& folder) {
    return dovecot_->doveadm({"search", "-u", "alice", "mailbox", folder, "header", "Subject", subject}).value_or("?");
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!search("Drafts").empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(search("Drafts"), "") << "the sent draft stayed in Drafts";
  EXPECT_EQ(search("Trash"), "") << "the sent draft was copied to the Trash";
}

TEST_F(ReaderWindowTest, MailFrameLoadsNothingAndRunsNoScript) {
  ASSERT_TRUE(open_message("Rich letter"));
  message_frame();
  const auto frame = window().execute(
      "const f = document.querySelector('iframe[title=\"message body\"]');"
      "return [f.getAttribute('sandbox'), f.contentDocument.title, f.contentDocument.scripts.length,"
      " f.contentDocument.querySelectorAll('iframe').length,"
      " [...f.contentDocument.querySelectorAll('a')].map(a => [a.textContent, a.getAttribute('href')])];");
  EXPECT_EQ(frame[0], "allow-same-origin") << frame.dump();
  EXPECT_NE(frame[1], "ran") << frame.dump();
  EXPECT_EQ(frame[2], 0) << frame.dump();
  EXPECT_EQ(frame[3], 0) << frame.dump();
  EXPECT_EQ(frame[4],
            json::Json::parse(R"([["the report", "https://example.org/html-link"], ["this", null], ["here", ")" +
                              wire_->url("/link") + R"("]])"))
      << frame.dump();
  window().screenshot("reader-html");
  // Give any deferred load its chance; the tripwire must stay untouched.
  EXPECT_FALSE(wire_->hit(1500ms)) << "the mail frame reached the network";
  EXPECT_NE(window().execute("return document.querySelector('iframe[title=\"message body\"]').contentDocument.title;"),
            "ran");
}

// The heading and the protection box come before the message frame's
// document: the frame gets it only once they have been painted, so a large
// message does not hold them back while its links are prepared.
TEST_F(ReaderWindowTest, HeadingAndProtectionShowBeforeTheFrameGetsItsDocument) {
  ASSERT_TRUE(open_message("Budget"));
  window().execute(
      "window.__seenWithHeading = null;"
      "const observer = new MutationObserver(() => {"
      " const h = document.querySelector('article[aria-label=Message] h2');"
      " if (!h || h.textContent !== arguments[0]) return;"
      " const f = document.querySelector('iframe[title=\"message body\"]');"
      " window.__seenWithHeading = [document.querySelector('section[aria-label=Protection]') !== null,"
      "  f === null ? 'no frame' : f.getAttribute('srcdoc')];"
      " observer.disconnect(); });"
      "observer.observe(document.body, {childList: true, subtree: true, characterData: true}); return null;",
      json::Json::array({"Rich letter"}));
  ASSERT_TRUE(open_message("Rich letter"));
  message_frame();
  EXPECT_EQ(window().execute("return window.__seenWithHeading;"), json::Json::array({true, ""}))
      << "with the heading: the protection box, and a frame without its document yet";
}

// The frame runs no handler, so a link click inside it reaches the shell as a
// navigation of the frame: an allowed link goes to the opener and the frame
// keeps the message; a refused one (its href already removed) does nothing.
TEST_F(ReaderWindowTest, LinkClicksReachTheOpenerOnlyForAllowedSchemes) {
  const std::string still_shown =
      "return document.querySelector('iframe[title=\"message body\"]').contentDocument.body.textContent;";
  ASSERT_TRUE(open_message("Rich letter"));
  enter_frame(message_frame());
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
  EXPECT_EQ(opened_once(3),
            "https://example.org/html-link\n" + wire_->url("/link") + "\nhttps://example.org/plain-sheet\n");
  const auto plain = window().execute(still_shown);
  EXPECT_NE(plain.dump().find("The sheet is at"), std::string::npos) << plain.dump();

  // A mailto link is handed on without the parameters that name a file to attach.
  EXPECT_EQ(window().invoke("opener.open_url", {{"url", "mailto:bob@example.org?subject=Hi&Attach=%2Fetc%2Fpasswd"}}),
            json::Json::parse(R"({"ok":null})"));
  EXPECT_EQ(opened_once(4), "https://example.org/html-link\n" + wire_->url("/link") +
                                "\nhttps://example.org/plain-sheet\nmailto:bob@example.org?subject=Hi\n");
}

// A long plain-text message opened in a window that has shown it and others
// before: the window answers meanwhile and after, the frame holds every
// character and line break of the text in blocks laid out near the view,
// and the link on its last line opens.
TEST_F(ReaderWindowTest, ALongPlainTextInAUsedWindowIsShownWholeAndTheWindowAnswers) {
  const std::string text = long_plain_text(600'000);
  const auto breaks = std::count(text.begin(), text.end(), '\n');
  const std::string shown =
      "(() => { const subject = " + json::Json(std::string(kLongSubject)).dump() +
      ";"
      " const f = document.querySelector('iframe[title=\"message body\"]'); const d = f && f.contentDocument;"
      " const h = document.querySelector('article[aria-label=Message] h2');"
      " if (!h || h.textContent !== subject || !d || d.URL !== 'about:srcdoc' || d.readyState !== 'complete'"
      "     || !d.body.textContent.endsWith('Last line, see https://example.org/the-end.')) return false;"
      " return [d.body.textContent.length, d.querySelectorAll('br').length,"
      "  [...d.body.children].filter(c => c.localName === 'div' && c.style.contentVisibility === 'auto').length]; })()";
  const auto wait_shown = [&] { return window().wait_for(shown, 120s); };
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(open_message(kLongSubject)) << "round " << round;
    ASSERT_TRUE(wait_shown().is_array()) << "round " << round;
    ASSERT_TRUE(open_message("Rich letter")) << "round " << round;
    message_frame();
  }
  ASSERT_TRUE(open_message(kLongSubject));
  // The page answers a script while the message is being shown.
  EXPECT_EQ(window().execute("return 'still here';"), "still here");
  const auto whole = wait_shown();
  ASSERT_TRUE(whole.is_array()) << "the long text was not shown whole";
  EXPECT_EQ(whole[0], text.size() - breaks) << "characters lost";
  EXPECT_EQ(whole[1], breaks) << "line breaks lost";
  EXPECT_GT(whole[2].get<int>(), 10) << "the text is not in blocks";
  window().screenshot("reader-long-plain-text");

  // Scrolled to its end as a reader would, the last line's link opens.
  enter_frame(message_frame());
  EXPECT_EQ(
      window().execute_async("const done = arguments[arguments.length - 1]; const page = document.scrollingElement;"
                             "page.scrollTop = page.scrollHeight;"
                             "requestAnimationFrame(() => requestAnimationFrame(() => {"
                             " page.scrollTop = page.scrollHeight; requestAnimationFrame(() => done(true)); }));"),
      true);
  window().screenshot("reader-long-plain-text-end");
  ASSERT_TRUE(window().click(window().element("//a[normalize-space()='https://example.org/the-end']")));
  leave_frame();
  EXPECT_EQ(opened_once(1), "https://example.org/the-end\n");
  // And a click outside the frame still goes through.
  ASSERT_TRUE(open_message("Budget"));
}

// A plain-text body in the frame keeps every space, tab and line break as
// sent, and its long lines wrap within the frame's width.
TEST_F(ReaderWindowTest, APlainTextKeepsItsSpacesAndTabsInTheFrame) {
  ASSERT_TRUE(open_message(kSpacingSubject));
  message_frame();
  const auto shown = window().execute(
      "const d = document.querySelector('iframe[title=\"message body\"]').contentDocument;"
      "const walker = d.createTreeWalker(d.body, NodeFilter.SHOW_TEXT); const spaces = [];"
      "for (let n = walker.nextNode(); n; n = walker.nextNode())"
      " spaces.push(d.defaultView.getComputedStyle(n.parentElement).whiteSpace);"
      "const page = d.scrollingElement;"
      "return [d.body.innerText.split('\\n'), [...new Set(spaces)], page.scrollWidth <= page.clientWidth];");
  ASSERT_TRUE(shown.is_array() && shown.size() == 3) << shown.dump();
  json::Json lines = json::Json::array();
  for (const std::string& line : spacing_lines()) lines.push_back(line);
  // The shown text, line for line, ends with an empty line after the last break.
  json::Json read = shown[0];
  if (!read.empty() && read.back() == "") read.erase(read.size() - 1);
  EXPECT_EQ(read, lines);
  EXPECT_EQ(shown[1], json::Json::array({"pre-wrap"})) << "every text node keeps its white space";
  EXPECT_EQ(shown[2], true) << "a long line runs past the frame's width";
  window().screenshot("reader-plain-text-spacing");
}

TEST_F(ReaderWindowTest, ReplyReplyAllAndForwardPrefill) {
  ASSERT_TRUE(open_message("Budget"));
  struct Row {
    std::string button;
    json::Json fields;  // To, Cc, Subject
  };
  const std::vector<Row> rows = {
      {"Reply", json::Json::array({"grace@example.org", "", "Re: Budget"})},
      {"Reply to all", json::Json::array({"grace@example.org", "bob@example.net, carol@example.net", "Re: Budget"})},
      {"Forward", json::Json::array({"", "", "Fwd: Budget"})},
  };
  for (const auto& row : rows) {
    window().click(window().button(row.button));
    EXPECT_EQ(compose_fields(), row.fields) << row.button;
    if (row.button == "Reply to all") window().screenshot("compose-reply-all");
    if (row.button == "Forward") {
      const std::string text = message_text();
      EXPECT_TRUE(
          text.starts_with("\n\n---------- Forwarded message ----------\nFrom: Grace Hopper <grace@example.org>\n"))
          << text;
      EXPECT_NE(text.find("\nSubject: Budget\n"), std::string::npos) << text;
      EXPECT_NE(text.find("The sheet is at https://example.org/plain-sheet today."), std::string::npos) << text;
    }
    window().click(window().button("Close"));
    ASSERT_EQ(window().wait_for("document.querySelector('textarea[aria-label=Message]') === null"), true);
  }
}

// The back end takes bare addresses only; a reply to a sender with a display
// name is delivered.
TEST_F(ReaderWindowTest, ReplyToADisplayNameSenderIsDelivered) {
  const std::string subject = "Question from Frank";
  ASSERT_TRUE(dovecot_->deliver("alice", "INBOX",
                                simple_message("\"Frank, of Accounts\" <frank@example.net>", subject, "Lunch?"), ""));
  show_folder_again("Inbox", "Drafts");
  ASSERT_TRUE(open_message(subject));
  window().click(window().button("Reply"));
  EXPECT_EQ(compose_fields(), json::Json::array({"frank@example.net", "", "Re: " + subject}));
  window().screenshot("compose-reply-bare");
  EXPECT_EQ(send_composed("", "", "Yes, at noon.", "clear"),
            "Message accepted by the server.\nPGP: not encrypted\nSent copy saved to the provider.\n"
            "frank@example.net: accepted\n");
  const std::string arrived = stored_message("frank", "INBOX", "Re: " + subject);
  EXPECT_NE(arrived.find("Yes, at noon."), std::string::npos) << "the reply did not reach Frank";
}

// A message that is gone from the server when it is clicked: the reader lets go
// of the message shown before, says why in the message column, and offers
// nothing that could act on the earlier message.
TEST_F(ReaderWindowTest, AFailedOpenClearsTheReaderAndStarsNothing) {
  const std::string kept = "Starred and kept";
  const std::string doomed = "Gone before it is read";
  ASSERT_TRUE(
      dovecot_->deliver("alice", "INBOX", simple_message("Grace Hopper <grace@example.org>", kept, "Keep."), "FS"));
  ASSERT_TRUE(
      dovecot_->deliver("alice", "INBOX", simple_message("Grace Hopper <grace@example.org>", doomed, "Gone."), ""));
  show_folder_again("Inbox", "Drafts");
  ASSERT_TRUE(open_message(kept));
  ASSERT_FALSE(window().button("Remove star").empty());
  const std::string flags_before = server_flags(kept);
  ASSERT_NE(flags_before.find("\\Flagged"), std::string::npos) << flags_before;

  // Behind the app's back, the other message is expunged; then it is clicked.
  ASSERT_TRUE(dovecot_->doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "header", "Subject", doomed}));
  ASSERT_EQ(dovecot_->doveadm({"search", "-u", "alice", "mailbox", "INBOX", "header", "Subject", doomed}).value_or("?"),
            "");
  ASSERT_TRUE(click_listed_row(window(), doomed));
  const auto shown = window().wait_for(
      "(() => { const e = document.querySelector('section[aria-label=Messages] [data-testid=open-error]');"
      " const r = document.querySelector('main[aria-label=Reader]');"
      " return e && r.innerText.includes('This message could not be opened.') &&"
      " [e.getAttribute('role'), e.textContent.length > 0, r.querySelector('article') === null]; })()",
      60s);
  EXPECT_EQ(shown, json::Json::parse("[\"alert\", true, true]")) << shown.dump();
  window().screenshot("reader-open-failed");

  // The star of the message shown before is out of reach; pressing whatever star
  // the reader offers (none) leaves the server's flags as they were.
  const std::string star =
      window().element("//main[@aria-label='Reader']//button[@aria-label='Remove star' or @aria-label='Star']", 2s);
  EXPECT_TRUE(star.empty()) << "the reader still offers a star";
  if (!star.empty()) window().click(star);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server_flags(kept), flags_before);

  // Opening another message takes the error away.
  ASSERT_TRUE(open_message(kept));
  EXPECT_EQ(window().execute("return document.querySelector('[data-testid=open-error]');"), nullptr);
}

TEST_F(ReaderWindowTest, SendingShowsTheReportAndTheMessageArrives) {
  const std::string subject = "Sent from the window";
  window().click(window().button("Compose"));
  window().type(window().element("//label[span[text()='To (comma-separated)']]/input"), "alice@example.org");
  window().type(window().element("//label[span[text()='Subject']]/input"), subject);
  window().type(window().element("textarea[aria-label=Message]"), "Delivered through the window.");
  // The own address has no key to encrypt to: sending in the clear is the user's explicit choice.
  window().click(window().element("//label[span[text()='Protection']]//option[@value='clear']"));
  window().click(window().button("Send"));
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

// Whatever answers Send shows beside the Send button, in sight, announced, and
// anew on every press; the send decision's choice is one click away.
TEST_F(ReaderWindowTest, SendAnswersBesideItsButton) {
  // The answer box once it is fresh (not marked by an earlier look): its role,
  // its text, whether it and Send are in sight, and its distance above Send.
  const auto fresh_answer = [&](const std::string& selector) {
    return window().wait_for(
        "(() => { const box = document.querySelector(" + json::Json(selector).dump() +
            "); if (!box || box.dataset.looked) return null; box.dataset.looked = '1';"
            " const send = [...document.querySelectorAll('button')].find(b => b.textContent === 'Send');"
            " const seen = el => { const r = el.getBoundingClientRect();"
            "  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 8));"
            "  return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight && hit !== null && el.contains(hit); };"
            " return [box.getAttribute('role'), box.innerText, seen(box), seen(send),"
            "  Math.round(send.getBoundingClientRect().top - box.getBoundingClientRect().bottom)]; })()",
        120s);
  };
  const auto check_beside_send = [&](const json::Json& shown, const std::string& text) {
    ASSERT_TRUE(shown.is_array()) << shown.dump();
    EXPECT_EQ(shown[0], "alert") << shown.dump();
    EXPECT_NE(shown[1].get<std::string>().find(text), std::string::npos) << shown.dump();
    EXPECT_EQ(shown[2], true) << "the answer is out of sight: " << shown.dump();
    EXPECT_EQ(shown[3], true) << "Send is out of sight: " << shown.dump();
    EXPECT_TRUE(shown[4].get<int>() >= 0 && shown[4].get<int>() < 80)
        << "the answer is far from Send: " << shown.dump();
  };

  // "Encrypt when possible" (the default) to a recipient without a key: a decision.
  const std::string no_key =
      "Some recipients have no usable key. Sending now would put the message body in the clear for everyone on it.";
  const std::string subject = "Decided in one click";
  window().click(window().button("Compose"));
  window().type(window().element("//label[span[text()='To (comma-separated)']]/input"), "frank@example.net");
  window().type(window().element("//label[span[text()='Subject']]/input"), subject);
  // A long text, so the fields scroll and the end of the form is out of sight.
  std::string text;
  for (int line = 0; line < 60; ++line) text += "Line " + std::to_string(line) + " of a long letter.\n";
  window().type(window().element("textarea[aria-label=Message]"), text);
  window().click(window().button("Send"));
  check_beside_send(fresh_answer("[data-testid=send-decision]"), no_key);
  window().screenshot("compose-send-decision");
  // A second press answers again with a fresh box.
  window().click(window().button("Send"));
  check_beside_send(fresh_answer("[data-testid=send-decision]"), no_key);
  EXPECT_EQ(window().execute("return document.querySelector('[data-testid=send-report]');"), nullptr);

  window().click(window().button("Send clear"));
  const auto report = window().wait_for("(document.querySelector('[data-testid=send-report]') || {}).innerText", 120s);
  EXPECT_EQ(report,
            "Message accepted by the server.\nPGP: not encrypted\nSent copy saved to the provider.\n"
            "frank@example.net: accepted\n");
  EXPECT_NE(stored_message("frank", "INBOX", subject).find("Line 59 of a long letter."), std::string::npos);
  window().screenshot("compose-send-decided");
  window().click(window().button("Done"));
  ASSERT_EQ(window().wait_for("document.querySelector('textarea[aria-label=Message]') === null"), true);

  // An address the back end refuses: the error, beside Send, each time.
  window().click(window().button("Compose"));
  window().type(window().element("//label[span[text()='To (comma-separated)']]/input"), "frank at example.net");
  window().type(window().element("textarea[aria-label=Message]"), text);
  window().click(window().button("Send"));
  check_beside_send(fresh_answer("[data-testid=send-answer] [role=alert]"),
                    "One of the recipient addresses is not valid.");
  window().click(window().button("Send"));
  check_beside_send(fresh_answer("[data-testid=send-answer] [role=alert]"),
                    "One of the recipient addresses is not valid.");
  window().screenshot("compose-send-error");

  // Closing now would lose the text: the dialog asks. Keep editing puts the
  // focus back in the field it was in; Discard closes the dialog.
  window().click(window().element("textarea[aria-label=Message]"));
  window().click(window().button("Close"));
  const auto asked = window().wait_for(
      "(() => { const d = document.querySelector('[role=alertdialog]');"
      " return d && [...d.querySelectorAll('button')].map(b => b.textContent); })()");
  EXPECT_EQ(asked, json::Json::parse(R"(["Save draft", "Discard", "Keep editing"])")) << asked.dump();
  window().screenshot("compose-close-asks");
  window().click(window().button("Keep editing"));
  EXPECT_EQ(window().wait_for("document.querySelector('[role=alertdialog]') === null"), true);
  EXPECT_EQ(window().execute("return document.activeElement.getAttribute('aria-label');"), "Message")
      << window().execute("return document.activeElement.outerHTML.slice(0, 120);").dump();
  window().click(window().button("Close"));
  window().click(window().button("Discard"));
  EXPECT_EQ(window().wait_for("document.querySelector('textarea[aria-label=Message]') === null"), true);
}

TEST_F(ReaderWindowTest, TypedMessageSurvivesTheIdleLock) {
  ASSERT_TRUE(window().invoke("applock_arm", {{"pin", "135790"}})["ok"].is_string());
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
  EXPECT_EQ(window().execute("return document.querySelector('textarea[aria-label=Message]');"), nullptr);
  window().type(window().element("input[placeholder=PIN]"), "135790");
  window().click(window().button("Unlock"));
  EXPECT_EQ(compose_fields(), json::Json::array({"grace@example.org", "", "Re: Budget"}));
  EXPECT_EQ(message_text(), "Half-written answer");
}

// A send refused before any data (the SMTP server is down) waits in the
// outbox. Send stays off, so once the server is back the message arrives
// once; closing asks nothing, since the outbox holds what was typed. Then a
// recipient the server refuses for now reads as one that will be retried.
TEST_F(ReaderWindowTest, AMessageInTheOutboxGoesOutOnce) {
  const std::string subject = "Held in the outbox";
  const std::string mode =
      "plain,lmtp=" + std::to_string(dovecot_->lmtp_port()) + ",port=" + std::to_string(smtp_->port());
  const auto bring_back = [&] {
    if (smtp_ == nullptr) smtp_ = new smtp::testing::AiosmtpdPeer(mode, pki_->issue({}));
  };
  struct BackAtTheEnd {
    std::function<void()> run;
    ~BackAtTheEnd() { run(); }
  } back_at_the_end{bring_back};
  delete smtp_;
  smtp_ = nullptr;

  window().click(window().button("Compose"));
  window().type(window().element("//label[span[text()='To (comma-separated)']]/input"), "frank@example.net");
  window().type(window().element("//label[span[text()='Subject']]/input"), subject);
  window().type(window().element("textarea[aria-label=Message]"), "Kept safe until the server is back.");
  window().click(window().element("//label[span[text()='Protection']]//option[@value='clear']"));
  window().click(window().button("Send"));
  EXPECT_EQ(window().wait_for("(document.querySelector('[data-testid=send-answer] [data-testid=send-queued]') || {})"
                              ".textContent",
                              120s),
            "The message could not be sent and is waiting in the outbox. It has not been delivered yet.");
  const std::string send_state =
      "return [...document.querySelectorAll('button')].find(b => b.textContent === 'Send').disabled;";
  EXPECT_EQ(window().execute(send_state), true);
  window().screenshot("compose-queued");
  // The queued message is final: typing changes nothing and Save draft is off,
  // so no copy of it reaches Drafts to be sent a second time.
  const std::string final_state =
      "const body = document.querySelector('textarea[aria-label=Message]');"
      "const save = [...document.querySelectorAll('button')].find(b => b.textContent === 'Save draft');"
      "return [body.readOnly, body.value, save.disabled];";
  window().type(window().element("textarea[aria-label=Message]"), " Typed after queueing.");
  window().fill("textarea[aria-label=Message]", 0, "Typed after queueing.");
  EXPECT_EQ(window().execute(final_state), json::Json::parse(R"([true, "Kept safe until the server is back.", true])"));
  window().click(window().button("Save draft"));
  // Pressing Send again queues and sends nothing more.
  window().click(window().button("Send"));
  std::this_thread::sleep_for(500ms);
  const std::string account = account_id();
  const auto queued = window().invoke("outbox_list", {{"accountId", account}});
  ASSERT_TRUE(queued.contains("ok")) << queued.dump();
  // Sends that went out keep their settled rows; one row waits.
  const auto waiting = std::count_if(queued["ok"].begin(), queued["ok"].end(),
                                     [](const auto& row) { return row["status"] == "Queued"; });
  EXPECT_EQ(waiting, 1) << queued.dump();

  bring_back();
  window().invoke("outbox_send_now", {{"accountId", account}});
  const std::string delivered = stored_message("frank", "INBOX", subject);
  EXPECT_NE(delivered.find("Kept safe until the server is back."), std::string::npos) << "not exactly one copy arrived";
  EXPECT_EQ(delivered.find("Typed after queueing"), std::string::npos) << delivered;
  EXPECT_EQ(dovecot_->doveadm({"search", "-u", "alice", "mailbox", "Drafts", "header", "Subject", subject}), "")
      << "a draft of the queued message was saved";
  window().click(window().button("Close"));
  EXPECT_EQ(window().wait_for("document.querySelector('textarea[aria-label=Message]') === null", 10s), true)
      << "closing asked about a message the outbox holds";

  // Refused for now at RCPT: the report says it will be retried, not refused.
  window().click(window().button("Compose"));
  EXPECT_EQ(
      send_composed("t451-frank@example.net", "Retried later", "Later, then.", "clear"),
      "The message is waiting in the outbox and will be sent again later.\nPGP: not encrypted\n"
      "No Sent copy was saved.\nt451-frank@example.net: will be retried (451) — 4.3.2 not now, try again later\n");
  EXPECT_EQ(window().execute(send_state), true);
  window().screenshot("compose-report-retried");
  window().click(window().button("Done"));
  EXPECT_EQ(window().wait_for("document.querySelector('textarea[aria-label=Message]') === null", 10s), true);
}

// axe-core (the frontend's pinned test package, never part of the app) run in
// the real window on every screen: no serious or critical violation.
TEST_F(ReaderWindowTest, AccessibilityCheckFindsNothingSeriousOnAnyScreen) {
  const fs::path script = fs::path(LARKSPINE_SOURCE_DIR) / "apps/desktop/web/node_modules/axe-core/axe.min.js";
  ASSERT_TRUE(fs::exists(script)) << script << " is missing: run npm ci in apps/desktop/web";
  // Handed in through WebDriver: the page's own policy runs only its own scripts.
  ASSERT_EQ(window().execute(read_text_file(script) + "\n;return typeof window.axe.run;"), "function");
  // The serious and critical violations on the page once its panels have
  // faded in: rule, impact and where, with axe's summary. Colours are read
  // after the animations ended and two frames were drawn, so that no element
  // is caught half faded. The message frame holds the mail, not the app.
  const auto check = [&](const std::string& screen) {
    const auto found = window().execute_async(
        "const done = arguments[arguments.length - 1];"
        "const frame = () => new Promise(resolve => requestAnimationFrame(resolve));"
        "Promise.all(document.getAnimations().map(a => a.finished)).then(frame).then(frame)"
        ".then(() => axe.run({ exclude: [['iframe[title=\"message body\"]']] },"
        "                    { iframes: false, resultTypes: ['violations'] }))"
        ".then(r => done(r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')"
        "  .map(v => [v.id, v.impact, v.nodes.map(n => n.target.join(' ') + ': ' + n.failureSummary)])),"
        " e => done(['axe failed', String(e)]));");
    EXPECT_EQ(found, json::Json::array()) << screen << ": " << found.dump(2);
  };

  // The list, with a ticked row and the bulk bar.
  ASSERT_FALSE(window().element("li[data-uid]", 60s).empty());
  window().click(window().element("//li[@data-uid][.//*[normalize-space()='Budget']]//input"));
  check("message list");
  window().click(window().button("Clear selection"));
  // The reader, with the open row highlighted in the list.
  ASSERT_TRUE(open_message("Budget"));
  check("reader");
  ASSERT_TRUE(open_message("Files attached"));
  check("reader with attachments");
  // Compose, empty and after a send report.
  window().click(window().button("Compose"));
  ASSERT_FALSE(window().element("textarea[aria-label=Message]").empty());
  check("compose");
  send_composed("frank@example.net, r550@example.net", "Checked", "Words.", "clear");
  check("compose with a send report");
  // Sent with its Sent copy saved: closing asks nothing.
  window().click(window().button("Close"));
  // The keys dialog after an import.
  window().click(window().button("Keys"));
  window().type(window().element("//label[span[text()='Contact email']]/input"), "frank@example.net");
  window().execute(
      "const area = document.querySelector('[role=dialog] textarea');"
      "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, arguments[0]);"
      "area.dispatchEvent(new Event('input', { bubbles: true }));",
      json::Json::array({frank_->public_key}));
  window().click(window().button("Import"));
  ASSERT_TRUE(
      window().wait_for("(document.querySelector('[role=dialog] [role=status]') || {}).textContent", 60s).is_string());
  check("keys dialog");
  window().click(window().button("Close"));
  // Settings, with the arming form, then the recovery code.
  window().click(window().button("Settings"));
  window().click(window().button("Turn the app lock on"));
  check("settings with the arming form");
  window().type(window().element("input[placeholder^='New PIN']"), "135790");
  window().type(window().element("input[placeholder='Repeat it']"), "135790");
  window().click(window().button("Set PIN"));
  ASSERT_FALSE(window().element("[data-testid=recovery-code]", 120s).empty());
  check("settings with the recovery code");
  // The lock screen, and its reset question.
  window().click(window().button("Lock now"));
  ASSERT_FALSE(window().element("input[placeholder=PIN]", 60s).empty());
  check("lock screen");
  window().click(window().button("I have lost both"));
  check("reset question");
}

}  // namespace
}  // namespace larkspine::mail::desktop::testing
