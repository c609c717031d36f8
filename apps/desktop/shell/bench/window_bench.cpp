// The real window under Xvfb, driven by WebKitWebDriver, against one Dovecot
// (with LMTP) and one aiosmtpd delivering into it. Run the binary under
// tests/support/run-with-keyring.sh.
//
//  - launch (driver, window, start-up, account listing, folders, message
//    list) to the first 50 rows painted with 10,000 messages in INBOX, and the
//    frames slower than 16 ms while scrolling those rows;
//  - the reader: a click on a row to the message painted, for a 1 MB HTML
//    message and a 20 MB one with attachments, p50/p95;
//  - a long plain-text message (1 MB, 5 MB) in a window used for 20 large
//    opens before: click to painted beside WebKitGTK alone showing the same
//    text, the longest stall of the page meanwhile, and the web process's
//    resident memory before, in use and after closing it;
//  - compose and send from the window to the message in the recipient's INBOX,
//    for a 10 KB message and one with a 10 MB attachment, p50/p95.
//
// The reader and send cases use a second user with a small mailbox, so the
// 10,000 messages do not weigh on them.

#include <larkspine/mail/mime/parse.hpp>
#include <larkspine/mail/policy/process_list.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "e2e_support.hpp"

namespace larkspine::mail::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_support::percentile;

constexpr int kMessages = 10'000;

// The servers (the SMTP server delivers into Dovecot over LMTP) and alice's
// data directory, her account added through the form; alice's INBOX holds the
// 10,000 messages.
struct Mailbox {
  policy::testing::TestPki pki;
  testing::TempDir dir;
  std::unique_ptr<imap::testing::DovecotFixture> dovecot;
  std::unique_ptr<smtp::testing::AiosmtpdPeer> smtp;
  std::string error;

  Mailbox() {
    if (!testing::test_keyring_available()) {
      error = "needs run-with-keyring.sh";
      return;
    }
    // bob reads and sends, carol receives what bob sends.
    dovecot = std::make_unique<imap::testing::DovecotFixture>(
        std::vector<imap::testing::DovecotUser>{
            {"alice", "correct horse"}, {"bob", "correct horse"}, {"carol", "correct horse"}},
        imap::testing::DovecotOptions{.imap_capability = "", .lmtp = true, .rawlog = false});
    if (!dovecot->running()) {
      error = dovecot->error();
      return;
    }
    for (int i = 0; i < kMessages; ++i) {
      const std::string day = std::to_string(1 + i % 28);
      const std::string message = "From: Sender " + std::to_string(i) +
                                  " <s@example.org>\r\nTo: alice@example.org\r\nSubject: Message number " +
                                  std::to_string(i) + "\r\nDate: " + day +
                                  " Feb 2025 10:00:00 +0000\r\nMessage-ID: <m" + std::to_string(i) +
                                  "@example.org>\r\n\r\nBody " + std::to_string(i) + "\r\n";
      if (!dovecot->deliver("alice", "INBOX", message, i % 3 == 0 ? "" : "S")) {
        error = "delivery failed";
        return;
      }
    }
    smtp = std::make_unique<smtp::testing::AiosmtpdPeer>("plain,lmtp=" + std::to_string(dovecot->lmtp_port()),
                                                         pki.issue({}));
    testing::DriverSession window(dir.path() / "data");
    if (!testing::add_account_through_form(
            window, {"Alice", "alice@example.org", "alice", "correct horse", dovecot->plain_port(), smtp->port()})) {
      error = "adding the account failed";
    }
  }
};

Mailbox& mailbox() {
  static Mailbox instance;
  return instance;
}

// Resolves once 50 rows are in the page and two frames have been drawn since.
constexpr const char* kFirstRowsPainted =
    "const done = arguments[arguments.length - 1];"
    "(function poll() {"
    " if (document.querySelectorAll('li[data-uid]').length >= 50)"
    "  return requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"
    " setTimeout(poll, 5); })();";

// Resolves once the main layout (its header) is in the page.
constexpr const char* kLayoutShown =
    "const done = arguments[arguments.length - 1];"
    "(function poll() { if (document.querySelector('header')) return done(true); setTimeout(poll, 5); })();";

// Scrolls the list to its end, 120 px a frame; answers [frames, frames over 16 ms].
constexpr const char* kScrollFrames =
    "const done = arguments[arguments.length - 1];"
    "const list = document.querySelector('ul[aria-label=\"Message list\"]');"
    "let last = performance.now(), frames = 0, slow = 0;"
    "(function step(now) {"
    " if (frames > 0) { if (now - last > 16.7) slow += 1; }"
    " last = now; frames += 1; list.scrollTop += 120;"
    " if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) return done([frames, slow]);"
    " requestAnimationFrame(step); })(performance.now());";

void BM_LaunchToFirst50RowsPainted(benchmark::State& bench) {
  if (!mailbox().error.empty()) {
    bench.SkipWithError(mailbox().error.c_str());
    return;
  }
  double frames = 0;
  double slow = 0;
  double to_session = 0;
  double to_layout = 0;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    testing::DriverSession window(mailbox().dir.path() / "data");
    const auto session = std::chrono::steady_clock::now();
    window.execute_async(kLayoutShown);
    const auto layout = std::chrono::steady_clock::now();
    if (window.execute_async(kFirstRowsPainted) != true) {
      bench.SkipWithError("the rows did not show");
      return;
    }
    const auto painted = std::chrono::steady_clock::now();
    bench.SetIterationTime(std::chrono::duration<double>(painted - start).count());
    to_session += std::chrono::duration<double, std::milli>(session - start).count();
    to_layout += std::chrono::duration<double, std::milli>(layout - start).count();
    const auto scrolled = window.execute_async(kScrollFrames);
    if (scrolled.is_array()) {
      frames += scrolled[0].get<double>();
      slow += scrolled[1].get<double>();
    }
  }
  // Milliseconds from the start to the WebDriver session (the window is up)
  // and to the main layout (start-up and the account listing done).
  bench.counters["session_ms"] = benchmark::Counter(to_session, benchmark::Counter::kAvgIterations);
  bench.counters["layout_ms"] = benchmark::Counter(to_layout, benchmark::Counter::kAvgIterations);
  bench.counters["scroll_frames"] = benchmark::Counter(frames, benchmark::Counter::kAvgIterations);
  bench.counters["frames_over_16ms"] = benchmark::Counter(slow, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LaunchToFirst50RowsPainted)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// ---- bob's small mailbox: the reader and compose cases ----

constexpr std::string_view kShortSubject = "Short note";
constexpr std::string_view kHtmlSubject = "Large letter";
constexpr std::string_view kFilesSubject = "Files for the quarter";
constexpr std::string_view kPlainSubject = "Minutes of the year";  // followed by " (N MB)"
constexpr int kFilesAttachments = 2;
constexpr std::size_t kFilesAttachmentBytes = 7'300'000;  // two of them: a message of about 20 MB
constexpr std::size_t kSendBodyBytes = 10'000;
constexpr std::size_t kSendAttachmentBytes = 10'000'000;
constexpr auto kPatience = std::chrono::seconds(180);

// The same bytes on every run (xorshift) that do not compress, like the
// documents and photos people attach.
std::string noise(std::size_t bytes) {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  std::string out(bytes, '\0');
  for (auto& byte : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 24);
  }
  return out;
}

// A newsletter-like HTML document of about `bytes`: headings, paragraphs with
// links and bare addresses (the reader makes those clickable), and tables.
std::string html_document(std::size_t bytes) {
  std::string html =
      "<html><head><title>Digest</title><style>td{padding:4px;border:1px solid #ccc}</style></head><body>\r\n";
  for (int n = 0; html.size() < bytes; ++n) {
    const std::string i = std::to_string(n);
    html += "<h3>Region " + i + "</h3>\r\n<p>The figures for region " + i +
            " are in. Read <a href=\"https://example.org/report/" + i +
            "\">the full report</a> or the summary at https://example.org/summary/" + i +
            " before Friday's meeting.</p>\r\n<table><tr><td>Revenue</td><td>" + std::to_string(1000 + n * 37 % 9000) +
            "</td><td>Costs</td><td>" + std::to_string(800 + n * 53 % 7000) + "</td></tr></table>\r\n";
  }
  return html + "</body></html>\r\n";
}

std::string headers(std::string_view subject, std::string_view id) {
  return "From: Ada Lovelace <ada@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: " + std::string(subject) +
         "\r\nDate: Tue, 04 Mar 2025 12:00:00 +0000\r\nMessage-ID: <" + std::string(id) +
         "@example.org>\r\nMIME-Version: 1.0\r\n";
}

std::string files_message() {
  std::string message = headers(kFilesSubject, "files") +
                        "Content-Type: multipart/mixed; boundary=\"mixed\"\r\n\r\n--mixed\r\n"
                        "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n\r\nThe report and the photos are attached.\r\n"
                        "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
                        html_document(20'000) + "--alt--\r\n";
  const std::string content = testing::base64_lines(noise(kFilesAttachmentBytes));
  for (const auto& [name, type] :
       {std::pair{"quarterly-report.pdf", "application/pdf"}, std::pair{"site-photos.zip", "application/zip"}}) {
    message += std::string("--mixed\r\nContent-Type: ") + type + "; name=\"" + name +
               "\"\r\nContent-Disposition: attachment; filename=\"" + name +
               "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + content;
  }
  return message + "--mixed--\r\n";
}

// bob's INBOX holds a short note, a 1 MB HTML message and a 20 MB one with two
// attachments; his window answers the open panel from dialogs().
struct SmallMailbox {
  testing::TempDir dir;
  double html_mib = 0;
  double files_mib = 0;
  std::map<int, double> plain_chars;  // the plain texts' lengths, by MB
  std::string error;

  SmallMailbox() {
    Mailbox& shared = mailbox();
    if (!shared.error.empty()) {
      error = shared.error;
      return;
    }
    const std::string html = headers(kHtmlSubject, "html") +
                             "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                             html_document(1'000'000);
    // The HTML the reader gets, for WebKitGTK alone to load.
    auto parsed = mime::parse_message(std::string_view(html));
    if (!parsed || !parsed->sanitized_html) {
      error = "the HTML message did not parse";
      return;
    }
    std::ofstream(sanitized_html(), std::ios::binary) << *parsed->sanitized_html;
    const std::string files = files_message();
    html_mib = static_cast<double>(html.size()) / (1024.0 * 1024.0);
    files_mib = static_cast<double>(files.size()) / (1024.0 * 1024.0);
    const std::string note =
        headers(kShortSubject, "note") + "Content-Type: text/plain; charset=utf-8\r\n\r\nSee you at ten.\r\n";
    for (const int mb : {1, 5}) {
      const std::string text = testing::long_plain_text(static_cast<std::size_t>(mb) * 1'000'000);
      const std::string message = headers(plain_subject(mb), "plain" + std::to_string(mb)) +
                                  "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                                  crlf(text);
      if (!shared.dovecot->deliver("bob", "INBOX", message, "")) {
        error = "delivery failed";
        return;
      }
      // The same text as WebKitGTK alone shows it: one pre with pre-wrap.
      std::ofstream(plain_reference(mb), std::ios::binary)
          << "<!doctype html><html><body><pre style=\"white-space:pre-wrap\">" << escaped(text)
          << "</pre></body></html>";
      plain_chars[mb] = static_cast<double>(text.size());
    }
    if (!shared.dovecot->deliver("bob", "INBOX", note, "S") || !shared.dovecot->deliver("bob", "INBOX", html, "") ||
        !shared.dovecot->deliver("bob", "INBOX", files, "")) {
      error = "delivery failed";
      return;
    }
    fs::create_directories(dialogs());
    std::ofstream(attachment(), std::ios::binary) << noise(kSendAttachmentBytes);
    testing::DriverSession window(data(), window_args());
    if (!testing::add_account_through_form(window, {"Bob", "bob@example.org", "bob", "correct horse",
                                                    shared.dovecot->plain_port(), shared.smtp->port()})) {
      error = "adding the account failed";
    }
  }

  fs::path data() const { return dir.path() / "data"; }
  fs::path dialogs() const { return dir.path() / "dialogs"; }
  fs::path attachment() const { return dir.path() / "site-survey.zip"; }
  fs::path sanitized_html() const { return dir.path() / "large-letter.html"; }
  fs::path plain_reference(int mb) const { return dir.path() / ("plain-" + std::to_string(mb) + ".html"); }
  static std::string plain_subject(int mb) { return std::string(kPlainSubject) + " (" + std::to_string(mb) + " MB)"; }
  static std::string crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 40);
    for (const char c : text) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    return out;
  }
  static std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 64);
    for (const char c : text) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> window_args() const { return {"--dialog-answers-for-testing=" + dialogs().string()}; }
};

SmallMailbox& small_mailbox() {
  static SmallMailbox instance;
  return instance;
}

std::string row_button(testing::DriverSession& window, std::string_view subject) {
  return window.element("//li[@data-uid][.//*[normalize-space()='" + std::string(subject) + "']]//button",
                        std::chrono::seconds(60));
}

// Opens the listed message with this subject; true once the reader's heading shows it.
bool open_message(testing::DriverSession& window, std::string_view subject) {
  const std::string row = row_button(window, subject);
  if (row.empty()) return false;
  window.click(row);
  return window.wait_for(
             "(() => { const h = document.querySelector('article[aria-label=Message] h2');"
             " return h && h.textContent === " +
                 json::Json(std::string(subject)).dump() + "; })()",
             std::chrono::seconds(60)) == true;
}

// Notes on the page's clock when the next click arrives (capture phase,
// before any handler) and when the reader's heading first shows the subject
// (arguments[0]): the message has arrived and the reader has rendered it,
// frame element included; and when the message frame is given its document
// (a srcdoc that is not empty).
constexpr const char* kArmReaderClocks =
    "window.__benchHeadingAt = null;"
    "const heading = () => document.querySelector('article[aria-label=Message] h2');"
    "const observer = new MutationObserver(() => { const h = heading();"
    " if (h && h.textContent === arguments[0]) { window.__benchHeadingAt = performance.now(); observer.disconnect(); } "
    "});"
    "observer.observe(document.body, {childList: true, subtree: true, characterData: true});"
    "window.__benchFrameAt = null;"
    "const framed = new MutationObserver((records) => { for (const r of records) {"
    " if (r.target.title === 'message body' && r.target.getAttribute('srcdoc')) {"
    "  window.__benchFrameAt = performance.now(); framed.disconnect(); return; } } });"
    "framed.observe(document.body, {subtree: true, attributes: true, attributeFilter: ['srcdoc']});"
    "window.__benchClickAt = null;"
    "document.addEventListener('click', () => { window.__benchClickAt = performance.now(); },"
    " {capture: true, once: true}); return null;";

// "Painted": the reader shows the message (its subject in the heading, its
// attachment list complete), the message frame holds the message's own
// document (about:srcdoc, not the empty one a frame starts with) with
// readyState "complete" and a laid-out body (reading its height forces the
// layout), and one requestAnimationFrame round has run in the page since, so
// the rendering step that draws it has come. Answers the milliseconds from
// the click to then and to the heading (kArmReaderClocks) on the page's
// clock, or null after three minutes.
constexpr const char* kMessagePainted =
    "const [subject, attachments] = arguments; const done = arguments[arguments.length - 1];"
    "const until = performance.now() + 180000;"
    "(function poll() {"
    " const h = document.querySelector('article[aria-label=Message] h2');"
    " const frame = document.querySelector('iframe[title=\"message body\"]');"
    " const doc = frame && frame.contentDocument;"
    " const listed = document.querySelectorAll('section[aria-label=Attachments] li').length;"
    " if (h && h.textContent === subject && listed === attachments && doc && doc.URL === 'about:srcdoc'"
    "     && doc.readyState === 'complete' && doc.body && doc.body.getBoundingClientRect().height > 0)"
    "  return requestAnimationFrame(() =>"
    "   done(window.__benchClickAt === null ? 'no click seen'"
    "    : [performance.now() - window.__benchClickAt, window.__benchHeadingAt - window.__benchClickAt,"
    "       window.__benchFrameAt === null ? null : window.__benchFrameAt - window.__benchClickAt]));"
    " if (performance.now() > until) return done(null);"
    " setTimeout(poll, 5); })();";

// WebKitGTK alone (bench_webkit_reference, beside this program) loading the
// file `runs` times on the test display: the milliseconds of each run, or
// none when it failed.
std::vector<double> webkit_alone(const fs::path& html, int runs) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "bench_webkit_reference";
  const std::string command = "DISPLAY=" + testing::test_display() + " " + program.string() + " " + html.string() +
                              " " + std::to_string(runs) + " 2>/dev/null";
  std::vector<double> samples;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return samples;
  char line[64];
  while (std::fgets(line, sizeof line, out) != nullptr) samples.push_back(std::strtod(line, nullptr));
  if (::pclose(out) != 0) samples.clear();
  return samples;
}

// A click on the row of a message (1 MB of HTML, or 20 MB with two
// attachments and an HTML body) to the message painted in the reader; the
// short note is opened before each click so no message frame is on screen.
// The iteration time is the page's figure; heading_p50_ms is the part until
// the reader rendered the message (fetching and parsing it; the frame gets
// its prepared document after that), the
// rest is the frame's own loading and layout (frame_p50_ms: from the frame
// given its document to painted); wall_p50_ms adds the driver's round trips.
// For the 1 MB message, webkit_p50_ms is WebKitGTK alone loading the same
// sanitised HTML with load_html to its layout and one animation frame, in the
// same run, and ratio is p50_ms over it.
void BM_ReaderClickToPainted(benchmark::State& bench) {
  SmallMailbox& box = small_mailbox();
  if (!bench_support::servers_ready(bench, box.error)) return;
  const bool files = bench.range(0) == 20;
  const std::string subject(files ? kFilesSubject : kHtmlSubject);
  const int attachments = files ? kFilesAttachments : 0;
  testing::DriverSession window(box.data(), box.window_args());
  std::vector<double> samples;
  std::vector<double> headings;
  std::vector<double> framed;
  std::vector<double> wall;
  for (auto _ : bench) {
    if (!open_message(window, kShortSubject)) {
      bench.SkipWithError("the short note did not open");
      return;
    }
    const std::string row = row_button(window, subject);
    window.execute(kArmReaderClocks, json::Json::array({subject}));
    const auto start = Clock::now();
    window.click(row);
    const json::Json painted = window.execute_async(kMessagePainted, json::Json::array({subject, attachments}));
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!painted.is_array() || !painted[0].is_number() || !painted[1].is_number()) {
      bench.SkipWithError(("the message was not painted: " + painted.dump()).substr(0, 200).c_str());
      return;
    }
    samples.push_back(painted[0].get<double>());
    headings.push_back(painted[1].get<double>());
    if (painted.size() > 2 && painted[2].is_number())
      framed.push_back(painted[0].get<double>() - painted[2].get<double>());
    bench.SetIterationTime(samples.back() / 1000.0);
  }
  bench.counters["p50_ms"] = percentile(samples, 0.5);
  bench.counters["p95_ms"] = percentile(samples, 0.95);
  bench.counters["heading_p50_ms"] = percentile(headings, 0.5);
  if (!framed.empty()) bench.counters["frame_p50_ms"] = percentile(framed, 0.5);
  bench.counters["wall_p50_ms"] = percentile(wall, 0.5);
  bench.counters["message_mib"] = files ? box.files_mib : box.html_mib;
  if (files) return;
  const std::vector<double> alone = webkit_alone(box.sanitized_html(), 10);
  if (alone.empty()) {
    bench.SkipWithError("WebKitGTK alone did not load the page");
    return;
  }
  bench.counters["webkit_p50_ms"] = percentile(alone, 0.5);
  bench.counters["ratio"] = percentile(samples, 0.5) / percentile(alone, 0.5);
}
BENCHMARK(BM_ReaderClickToPainted)
    ->ArgName("MB")
    ->Arg(1)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_ReaderClickToPainted)
    ->ArgName("MB")
    ->Arg(20)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// ---- a long plain-text message in a window that has been in use ----

// The resident memory of the window's web processes, in MiB.
double web_resident_mib(const testing::DriverSession& window) {
  double kib = 0;
  for (const pid_t pid : window.web_processes()) {
    // A process that has ended since the listing holds nothing.
    const std::optional<std::string> status =
        ::larkspine::mail::policy::testing::proc_file_text("/proc/" + std::to_string(pid) + "/status");
    if (!status) continue;
    if (const std::size_t at = status->find("\nVmRSS:"); at != std::string::npos) {
      kib += std::strtod(status->c_str() + at + 7, nullptr);
    }
  }
  return kib / 1024.0;
}

// The resident memory once it has stopped falling (two samples a second
// apart within 1 %), or after 30 s.
double settled_resident_mib(const testing::DriverSession& window) {
  double last = web_resident_mib(window);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double now = web_resident_mib(window);
    if (now >= last * 0.99) return now;
    last = now;
  }
  return last;
}

// Beside kArmReaderClocks: a timer every 10 ms notes the longest gap between
// two of its turns, so a long task of the page (script, style, layout)
// shows as a stall.
constexpr const char* kArmStallClock =
    "window.__benchStall = 0; clearTimeout(window.__benchTick); let last = performance.now();"
    "(function tick() { const now = performance.now(); window.__benchStall = Math.max(window.__benchStall, now - last);"
    " last = now; window.__benchTick = setTimeout(tick, 10); })(); return null;";

// The message body's text as shown: the message frame's body, or the
// reader's own text body.
constexpr const char* kShownBody =
    "const shownBody = () => { const frame = document.querySelector('iframe[title=\"message body\"]');"
    " const doc = frame && frame.contentDocument;"
    " if (doc && doc.URL === 'about:srcdoc' && doc.readyState === 'complete') return doc.body;"
    " return document.querySelector('article[aria-label=Message] [data-testid=message-text]'); };";

// "Painted" for a plain-text message: its subject in the heading, the body
// holding the text up to its last line and laid out, and one animation
// frame since. Answers [click to painted, click to heading, longest stall]
// in ms, or null after three minutes.
const std::string kPlainPainted = std::string(kShownBody) +
    "const [subject, last] = arguments; const done = arguments[arguments.length - 1];"
    "const until = performance.now() + 180000;"
    "(function poll() {"
    " const h = document.querySelector('article[aria-label=Message] h2'); const body = shownBody();"
    " if (h && h.textContent === subject && body && body.getBoundingClientRect().height > 0"
    "     && body.textContent.trimEnd().endsWith(last))"
    "  return requestAnimationFrame(() => { const at = performance.now(); clearTimeout(window.__benchTick);"
    "   done(window.__benchClickAt === null ? 'no click seen'"
    "    : [at - window.__benchClickAt, window.__benchHeadingAt - window.__benchClickAt,"
    "       Math.max(window.__benchStall, performance.now() - at)]); });"
    " if (performance.now() > until) return done(null);"
    " setTimeout(poll, 20); })();";

// After 20 opens of the 1 MB HTML message (each painted, then the short note
// opened), a click on the row of the range(0) MB plain-text message to the
// message painted, then the short note opened again (the message closed).
// webkit_p50_ms is WebKitGTK alone loading the same text as one pre with
// pre-wrap (bench_webkit_reference, one run after each iteration); ratio is
// p50_ms over it. stall_p50_ms: the page's longest stall from the click to
// painted. The web process's resident memory: rss_start_mib with the short
// note open before the first large open, rss_used_mib after the 20, and
// rss_closed_mib once the plain message is closed again and the figure has
// settled; closed_over_start is their ratio.
void BM_ReaderPlainTextAfterUse(benchmark::State& bench) {
  SmallMailbox& box = small_mailbox();
  if (!bench_support::servers_ready(bench, box.error)) return;
  const int mb = static_cast<int>(bench.range(0));
  const std::string subject = SmallMailbox::plain_subject(mb);
  testing::DriverSession window(box.data(), box.window_args());
  if (!open_message(window, kShortSubject)) {
    bench.SkipWithError("the short note did not open");
    return;
  }
  const double rss_start = settled_resident_mib(window);
  for (int i = 0; i < 20; ++i) {
    const std::string row = row_button(window, kHtmlSubject);
    window.execute(kArmReaderClocks, json::Json::array({std::string(kHtmlSubject)}));
    window.click(row);
    const json::Json painted =
        window.execute_async(kMessagePainted, json::Json::array({std::string(kHtmlSubject), 0}));
    if (!painted.is_array() || !open_message(window, kShortSubject)) {
      bench.SkipWithError("the warm-up opens failed");
      return;
    }
  }
  const double rss_used = settled_resident_mib(window);
  std::vector<double> samples;
  std::vector<double> headings;
  std::vector<double> stalls;
  std::vector<double> alone;
  double rss_open = 0;
  for (auto _ : bench) {
    const std::string row = row_button(window, subject);
    window.execute(kArmReaderClocks, json::Json::array({subject}));
    window.execute(kArmStallClock);
    window.click(row);
    const json::Json painted =
        window.execute_async(kPlainPainted, json::Json::array({subject, "Last line, see https://example.org/the-end."}));
    if (!painted.is_array() || !painted[0].is_number()) {
      bench.SkipWithError(("the message was not painted: " + painted.dump()).substr(0, 200).c_str());
      return;
    }
    samples.push_back(painted[0].get<double>());
    headings.push_back(painted[1].get<double>());
    stalls.push_back(painted[2].get<double>());
    bench.SetIterationTime(samples.back() / 1000.0);
    rss_open = std::max(rss_open, web_resident_mib(window));
    if (!open_message(window, kShortSubject)) {
      bench.SkipWithError("the short note did not open");
      return;
    }
    const std::vector<double> reference = webkit_alone(box.plain_reference(mb), 1);
    if (reference.empty()) {
      bench.SkipWithError("WebKitGTK alone did not load the page");
      return;
    }
    alone.push_back(reference.front());
  }
  const double rss_closed = settled_resident_mib(window);
  bench.counters["p50_ms"] = percentile(samples, 0.5);
  bench.counters["p95_ms"] = percentile(samples, 0.95);
  bench.counters["heading_p50_ms"] = percentile(headings, 0.5);
  bench.counters["stall_p50_ms"] = percentile(stalls, 0.5);
  bench.counters["webkit_p50_ms"] = percentile(alone, 0.5);
  bench.counters["ratio"] = percentile(samples, 0.5) / percentile(alone, 0.5);
  bench.counters["text_mib"] = box.plain_chars[mb] / (1024.0 * 1024.0);
  bench.counters["rss_start_mib"] = rss_start;
  bench.counters["rss_used_mib"] = rss_used;
  bench.counters["rss_open_mib"] = rss_open;
  bench.counters["rss_closed_mib"] = rss_closed;
  bench.counters["closed_over_start"] = rss_closed / rss_start;
}
BENCHMARK(BM_ReaderPlainTextAfterUse)
    ->ArgName("MB")
    ->Arg(1)
    ->Arg(5)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Notes the click on Send and the moment the send report (or a failure) shows, on the page's clock.
constexpr const char* kArmSendClock =
    "window.__benchClickAt = null; window.__benchReportAt = null;"
    "document.addEventListener('click', () => { window.__benchClickAt = performance.now(); },"
    " {capture: true, once: true});"
    "const shown = () => document.querySelector('[data-testid=send-report]')"
    " || document.querySelector('form [role=alert]');"
    "const observer = new MutationObserver(() => {"
    " if (shown()) { window.__benchReportAt = performance.now(); observer.disconnect(); } });"
    "observer.observe(document.body, {childList: true, subtree: true, characterData: true}); return null;";

// True once carol's INBOX holds a message with this subject (Dovecot's own view).
bool arrived(const std::string& subject) {
  const auto found =
      mailbox().dovecot->doveadm({"search", "-u", "carol", "mailbox", "INBOX", "header", "Subject", subject});
  return found && !found->empty();
}

// Compose in the window (open the dialog, type To and Subject, fill the body,
// send in the clear, attach range(0) MB through the open panel when not 0),
// then press Send: the iteration time runs from the click on Send until
// doveadm finds the message in the recipient's INBOX (delivered by the SMTP
// server over LMTP), polled every 10 ms. report_p50_ms is the click to the
// send report on the page's clock (it also covers the sent copy's upload);
// compose_p50_ms the filling before, WebDriver's typing included.
void BM_ComposeAndSend(benchmark::State& bench) {
  SmallMailbox& box = small_mailbox();
  if (!bench_support::servers_ready(bench, box.error)) return;
  const bool attach = bench.range(0) != 0;
  std::string body;
  if (attach) {
    body = "The survey data is attached.";
  } else {
    for (int line = 0; body.size() < kSendBodyBytes; ++line) {
      body += "Line " + std::to_string(line) + ": the minutes of Tuesday's meeting, with the actions agreed.\n";
    }
  }
  json::Json answer = json::Json::array();
  answer.push_back(box.attachment().string());
  std::ofstream(box.dialogs() / "dialog-answer.json", std::ios::binary) << answer.dump();
  testing::DriverSession window(box.data(), box.window_args());
  if (window.button("Compose", std::chrono::seconds(60)).empty()) {
    bench.SkipWithError("the main layout did not show");
    return;
  }
  static int sent = 0;
  std::vector<double> samples;
  std::vector<double> reports;
  std::vector<double> composing;
  for (auto _ : bench) {
    const std::string subject = "Minutes " + std::to_string(100'000 + ++sent);
    const auto opened = Clock::now();
    window.click(window.button("Compose"));
    window.type(window.element("//label[span[text()='To (comma-separated)']]/input"), "carol@example.org");
    window.type(window.element("//label[span[text()='Subject']]/input"), subject);
    window.fill("textarea[aria-label=Message]", 0, body);
    // carol has no key here: sending in the clear is the user's explicit choice.
    window.click(window.element("//label[span[text()='Protection']]//option[@value='clear']"));
    if (attach) {
      window.click(window.button("Attach files"));
      if (window.wait_for("document.querySelectorAll('ul[aria-label=Attachments] li').length === 1") != true) {
        bench.SkipWithError("the attachment was not listed");
        return;
      }
    }
    const std::string send = window.button("Send");
    window.execute(kArmSendClock);
    const auto start = Clock::now();
    composing.push_back(std::chrono::duration<double, std::milli>(start - opened).count());
    window.click(send);
    bool found = false;
    while (!(found = arrived(subject)) && Clock::now() - start < kPatience) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const json::Json report = window.wait_for(
        "window.__benchReportAt !== null && [window.__benchReportAt - window.__benchClickAt,"
        " (document.querySelector('[data-testid=send-report]') || document.querySelector('form [role=alert]'))"
        ".innerText]",
        kPatience);
    if (!found || !report.is_array() || !report[1].is_string() ||
        !report[1].get<std::string>().starts_with("Message accepted by the server.")) {
      bench.SkipWithError(("the message did not arrive: " + report.dump()).substr(0, 200).c_str());
      return;
    }
    samples.push_back(took * 1000.0);
    reports.push_back(report[0].get<double>());
    bench.SetIterationTime(took);
    window.click(window.button("Close"));
    if (window.wait_for("document.querySelector('textarea[aria-label=Message]') === null") != true) {
      bench.SkipWithError("the compose dialog did not close");
      return;
    }
  }
  bench.counters["p50_ms"] = percentile(samples, 0.5);
  bench.counters["p95_ms"] = percentile(samples, 0.95);
  bench.counters["report_p50_ms"] = percentile(reports, 0.5);
  bench.counters["report_p95_ms"] = percentile(reports, 0.95);
  bench.counters["compose_p50_ms"] = percentile(composing, 0.5);
  // The size of the last one as Dovecot stored it.
  const auto size = mailbox().dovecot->doveadm({"fetch", "-u", "carol", "size.physical", "mailbox", "INBOX", "header",
                                                "Subject", "Minutes " + std::to_string(100'000 + sent)});
  if (const auto colon = size ? size->find(':') : std::string::npos; colon != std::string::npos) {
    bench.counters["message_mib"] = std::strtod(size->c_str() + colon + 1, nullptr) / (1024.0 * 1024.0);
  }
}
// 0: a 10 KB body; 10: a short body and a 10 MB attachment.
BENCHMARK(BM_ComposeAndSend)
    ->ArgName("attached_MB")
    ->Arg(0)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_ComposeAndSend)
    ->ArgName("attached_MB")
    ->Arg(10)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace larkspine::mail::desktop
