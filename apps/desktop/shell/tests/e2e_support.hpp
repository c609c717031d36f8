// End-to-end helpers: a private X server, the harness as a child process
// (JSON lines or driven through WebKitWebDriver) and a small WebDriver client.
#pragma once

#include <larkspine/mail/core/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspine::mail::desktop::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// A child process in its own process group, with piped standard streams.
class Child {
 public:
  static Child spawn(const std::vector<std::string>& argv, const Env& env);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  void write_line(std::string_view line);
  void close_stdin();
  // Next line of standard output, or none at end of output or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Waits for the exit (killing the group after the time-out); -1 when killed.
  int wait(std::chrono::milliseconds timeout);
  // Everything written to standard output / error so far, after wait().
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  void pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::size_t consumed_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

// DISPLAY of a private X server shared by the tests of this process.
const std::string& test_display();

// The harness binary next to the test binary.
std::filesystem::path harness_path();

// Harness in JSON-lines mode against a data directory.
class StdioHarness {
 public:
  StdioHarness(const std::filesystem::path& data_dir, Env extra_env = {}, std::vector<std::string> extra_args = {});
  // One invocation; the parsed answer line ({"ok": ...} or {"error": ...}).
  json::Json call(std::string_view cmd, const json::Json& args = json::Json::object());
  // Ends input and waits for the exit code.
  int finish();
  Child& child() { return child_; }

 private:
  Child child_;
};

// WebKitWebDriver session whose browser is the harness with --automation.
class DriverSession {
 public:
  // extra_args go to the harness after the data directory and --automation.
  explicit DriverSession(const std::filesystem::path& data_dir, const std::vector<std::string>& extra_args = {});
  // The test starts the harness itself and the driver attaches to it (through
  // the harness's inspector server on loopback): WebKitWebDriver ends a
  // session whose page process ended, and would end a harness it started with
  // it; an attached harness outlives its sessions (see reconnect).
  struct Attached {};
  DriverSession(const std::filesystem::path& data_dir, const std::vector<std::string>& extra_args, Attached);
  ~DriverSession();

  // A new session on the attached harness, in place of one the driver ended.
  void reconnect();

  // POST/GET/DELETE on the session; the "value" member of the answer.
  json::Json command(const std::string& method, const std::string& path, const json::Json& body = nullptr);
  json::Json execute(const std::string& script, const json::Json& args = json::Json::array());
  json::Json execute_async(const std::string& script, const json::Json& args = json::Json::array());
  // invoke(name, args) in the page: {"ok": value} or {"error": value}.
  json::Json invoke(std::string_view cmd, const json::Json& args = json::Json::object());

  // The value of a page expression once it is truthy; null after the time-out.
  json::Json wait_for(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The id of the first element matching a CSS selector (or an XPath starting
  // with "//"), waiting for it to appear; empty after the time-out.
  std::string element(const std::string& selector, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The button whose text or accessible name is `name`.
  std::string button(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // False when WebDriver refused the click (it is printed).
  bool click(const std::string& element_id);
  void type(const std::string& element_id, const std::string& text);
  // Sets a form control's value as typing would (an "input" event, or "change"
  // for a drop-down), for fields that hold a value already.
  void fill(const std::string& selector, int index, const std::string& value);
  // Writes the window's picture to $LARKSPINE_E2E_SCREENSHOTS/<name>.png when that is set.
  void screenshot(const std::string& name);
  // The WebKit web processes started for this window (the driver's descendants).
  std::vector<pid_t> web_processes() const;
  // The application the driver started (the harness), or -1.
  pid_t application_process() const;

 private:
  std::vector<pid_t> descendants_named(std::string_view prefix) const;
  void start_driver(const std::filesystem::path& data_dir, const std::vector<std::string>& driver_args);
  void new_session(const json::Json& capabilities);
  std::optional<Child> application_;  // attached harness, else none
  std::optional<Child> driver_;
  int port_ = 0;
  std::string session_;
};

// What the add-account form is filled with for a loopback test server.
struct LocalAccount {
  std::string name;
  std::string address;
  std::string username;
  std::string password;
  int imap_port = 0;
  int smtp_port = 0;
};

// Adds the account through the add-account form, both servers on 127.0.0.1 in
// the plaintext-localhost mode; true once the main layout shows.
bool add_account_through_form(DriverSession& window, const LocalAccount& account);

// Clicks the listed row with this subject, found again when WebDriver refuses
// the click; false when the row never shows or every click was refused.
bool click_listed_row(DriverSession& window, const std::string& subject);
// Clicks the listed message with this subject; true once the reader shows it.
bool open_listed_message(DriverSession& window, const std::string& subject);

// A plain-text body of at least `bytes` in numbered lines of running text, a
// link on every tenth, ended by the line "Last line, see https://example.org/the-end."
// (LF line ends; a message carries them as CRLF).
[[nodiscard]] std::string long_plain_text(std::size_t bytes);

// Base64 in lines of 76 characters, each ended by CRLF, as mail carries it.
[[nodiscard]] std::string base64_lines(std::string_view bytes);

}  // namespace larkspine::mail::desktop::testing
