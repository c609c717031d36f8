/*
 * Runs the mail harness as a real process for end-to-end tests, either over JSON lines on its
 * standard streams or as a window driven through WebKitWebDriver. Child starts a program in its
 * own process group with piped streams, and both kinds of session are built on it and on one
 * shared Xvfb display. A DriverSession first gets a driver answering on a free port, then opens a
 * session, and sends later steps through command() as small HTTP exchanges. The free functions at
 * the end combine those steps into whole user actions, or make bulky text for test mails.
 */
#include "e2e_support.hpp"

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/policy/process_list.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <iostream>
#include <iterator>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace larkspine::mail::desktop::testing {

namespace {

namespace process_list = ::larkspine::mail::policy::testing;
using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The port stays 0 in the zeroed address, so bind lets the kernel pick an unused one, and
// getsockname reads back which. The socket is closed before returning, so the number can be handed
// to a program that binds it itself. The result is in host byte order.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One HTTP/1.1 exchange with Connection: close; the status and body.
std::pair<int, std::string> http(int port, const std::string& method, const std::string& path,
                                 const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A status of 0 means that no HTTP answer came, here because nobody listens yet and further down
  // because the head never arrived whole. start_driver relies on this to keep polling a driver
  // that is still starting.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {0, {}};
  }
  // The wait is 200 seconds, longer than the 180 second script timeout set in new_session, so a
  // slow script is ended by the driver with a proper answer before this side gives up.
  timeval tv{200, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method != "GET" && method != "DELETE") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  // send may take only part of the request, so the loop goes on from the first unsent byte.
  // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that would
  // end the test.
  for (std::size_t off = 0; off < request.size();) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[8192];
  // Connection: close makes the end of the stream the end of the answer, so Content-Length is
  // never read. A receive timeout also ends the loop.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) return {0, {}};
  // In "HTTP/1.1 200 OK" the first space is at 8, so atoi reads from 9 and stops after 200.
  const int status = std::atoi(response.c_str() + response.find(' ') + 1);
  std::string head = response.substr(0, head_end);
  std::string payload = response.substr(head_end + 4);
  // Header names are case-insensitive, so the head is lowered before the search; the body was
  // split off first and keeps its case.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string decoded;
    std::size_t pos = 0;
    // Each chunk is a hexadecimal size line, that many bytes and a closing CRLF. For
    // "4\r\nabcd\r\n0\r\n\r\n" the line ends at 1, the 4 bytes from 3 are taken, and pos becomes 1
    // + 2 + 4 + 2 = 9, where the size 0 ends the loop.
    while (pos < payload.size()) {
      const auto line_end = payload.find("\r\n", pos);
      if (line_end == std::string::npos) break;
      const std::size_t size = std::strtoul(payload.c_str() + pos, nullptr, 16);
      if (size == 0) break;
      decoded += payload.substr(line_end + 2, size);
      pos = line_end + 2 + size + 2;
    }
    payload = decoded;
  }
  return {status, payload};
}

}  // namespace

// Starts argv[0], looked up in PATH, with the test's environment changed by env. Throws when the
// pipes or the fork fail; a program that cannot be executed shows up later, as exit code 127 from
// wait().
Child Child::spawn(const std::vector<std::string>& argv, const Env& env) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of programs spawned later, which would otherwise hold a
  // pipe open and hide its end of file. The dup2 copies on 0, 1 and 2 do not inherit the flag, so
  // the child keeps those.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // Both sides call setpgid, so the group exists whichever of them runs first. Its id equals the
  // child's pid, which is why wait() can signal the whole group as -pid.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Ends with the test even when the test aborts.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // An entry with an empty value and a leading dash removes a variable: {"-DISPLAY", ""} unsets
    // DISPLAY. Other entries overwrite, so with a repeated key the last one wins.
    for (const auto& [key, value] : env) {
      if (value.empty() && key.starts_with("-")) {
        ::unsetenv(key.c_str() + 1);
      } else {
        ::setenv(key.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Child child;
  child.pid_ = pid;
  child.in_ = in[1];
  child.out_fd_ = out[0];
  child.err_fd_ = err[0];
  // pump() reads each pipe until nothing is left; on a blocking descriptor that last read would
  // hang until the child wrote again.
  set_nonblocking(child.out_fd_);
  set_nonblocking(child.err_fd_);
  return child;
}

// The source is left with -1 for its pid and descriptors, so its destructor neither waits for the
// process nor closes pipes that now belong to the new object.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      consumed_(o.consumed_),
      exited_(o.exited_),
      status_(o.status_) {}

// Gives a child nobody waited for 3 seconds to end, after which wait() kills its group. Standard
// input is still open during that time, so a child that runs until end of input needs
// close_stdin() first to leave on its own.
Child::~Child() {
  if (pid_ > 0 && !exited_) wait(std::chrono::milliseconds(3000));
  for (int fd : {in_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::write_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  for (std::size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Gives the child end of file on its input. The -1 makes a second call harmless and keeps the
// destructor from closing the descriptor again.
void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Waits at most timeout for output on either pipe, then moves all that is there into out_ and
// err_. Both are drained even if the caller wants one, since a child blocked on a full error pipe
// would never write its next answer.
void Child::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[8192];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0) continue;
    for (ssize_t n; (n = ::read(fds[i].fd, buffer, sizeof buffer)) > 0;) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// Returns the next whole line without its newline, or nothing on timeout or once an ended child
// has no further line. consumed_ marks where unread text starts: with "ab\ncd" in out_ the call
// returns "ab" and moves it to 3, and "cd" stays until its newline comes.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto nl = out_.find('\n', consumed_);
    if (nl != std::string::npos) {
      std::string line = out_.substr(consumed_, nl - consumed_);
      consumed_ = nl + 1;
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    // The child may have written just before it ended, so the pipes are drained once more before
    // giving up. If that brought a newline, the loop returns to the top and hands the line out.
    if (exited_) {
      pump(std::chrono::milliseconds(0));
      if (out_.find('\n', consumed_) == std::string::npos) return std::nullopt;
      continue;
    }
    // The slice is capped at 50 ms so that the exit check above runs often, even when a helper
    // process keeps the pipe open and silent.
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
}

// Returns the exit code, or -1 if the child was ended by a signal or had to be killed at the
// deadline. Once exited_ is set, a further call skips the loop and returns the same result.
int Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Output is pumped while waiting, because a child stuck on a full pipe could not reach its exit.
  while (!exited_) {
    pump(std::chrono::milliseconds(20));
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    if (Clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      exited_ = true;
      status_ = -1;
    }
  }
  pump(std::chrono::milliseconds(0));
  // Helpers of the child (web processes) go with its group.
  ::kill(-pid_, SIGKILL);
  if (status_ == -1) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// Starts one virtual X server on the first call and returns the same display name from then on. If
// the start throws, the once flag stays unset and the next call tries again.
const std::string& test_display() {
  static std::once_flag once;
  static std::string display;
  static std::optional<Child> server;
  std::call_once(once, [] {
    int fds[2];
    // Plain pipe, without close-on-exec: Xvfb must inherit the write end, whose number it gets
    // after -displayfd and on which it writes the display it chose. "7\n" becomes ":7". The parent
    // closes its own copy after the spawn, so a server that dies early gives end of file rather
    // than the full 10 second wait.
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    server.emplace(Child::spawn(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"}, {}));
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display = ":" + number;
    // The server ends with the test process.
    std::atexit([] {
      // The handler is registered after the static server was set up, so at exit it runs before
      // that object's destructor, which then waits for a server already told to stop.
      if (server) ::kill(-server->pid(), SIGTERM);
    });
  });
  return display;
}

std::filesystem::path harness_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "larkspine-mail-harness";
}

// The caller's environment follows DISPLAY, so an entry for the same variable replaces it. The
// harness runs until finish() or the destructor of child_.
StdioHarness::StdioHarness(const std::filesystem::path& data_dir, Env extra_env, std::vector<std::string> extra_args)
    : child_([&] {
        Env env = {{"DISPLAY", test_display()}};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<std::string> argv = {harness_path().string(), "--data-dir=" + data_dir.string(), "--stdio"};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        return Child::spawn(argv, env);
      }()) {}

// Sends one request as a single line and blocks until its answer, so requests and answers pair up
// by order alone. The 120 seconds apply to each line read, not to the whole call. Failures come
// back as a JSON string instead of an exception, so a test's comparison shows the reason.
json::Json StdioHarness::call(std::string_view cmd, const json::Json& args) {
  json::Json request = json::Json::object();
  request["cmd"] = std::string(cmd);
  request["args"] = args;
  child_.write_line(request.dump());
  for (;;) {
    auto line = child_.read_line(std::chrono::seconds(120));
    if (!line) return json::Json("no answer");
    if (!line->starts_with("{\"ok\":") && !line->starts_with("{\"error\":")) continue;  // a log line
    auto parsed = json::parse_strict(*line);
    return parsed ? *parsed : json::Json("unparseable answer: " + *line);
  }
}

// End of input is the signal to stop; the result is the exit code, or -1 if the harness is still
// running after 60 seconds and is killed.
int StdioHarness::finish() {
  child_.close_stdin();
  return child_.wait(std::chrono::seconds(60));
}

void DriverSession::start_driver(const std::filesystem::path& data_dir, const std::vector<std::string>& driver_args) {
  port_ = free_port();
  // The driver's and the application's output go to a file beside the data
  // directory: a pipe nobody reads would fill up and stall the application.
  const std::string output = (data_dir.parent_path() / ("webdriver-" + std::to_string(port_) + ".log")).string();
  // The shell gets the log path as $1, shifts it away and passes the remaining arguments on
  // unchanged. Thanks to exec the driver takes over the shell's pid, so driver_->pid() is the
  // driver itself when it is signalled.
  std::vector<std::string> argv = {"/bin/sh", "-c", "out=$1; shift; exec WebKitWebDriver \"$@\" >>\"$out\" 2>&1", "sh",
                                   output, "--port=" + std::to_string(port_)};
  argv.insert(argv.end(), driver_args.begin(), driver_args.end());
  driver_.emplace(Child::spawn(argv, {{"DISPLAY", test_display()}}));
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (http(port_, "GET", "/status", "").first != 200) {
    if (Clock::now() > deadline) throw std::runtime_error("WebKitWebDriver did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Without application_ the time limit is zero, so the first failed answer throws. With it,
// attempts go on every 100 ms for up to 60 seconds. session_ must be set before the timeouts
// command, since command() builds its path from it.
void DriverSession::new_session(const json::Json& capabilities) {
  // An attached harness may still be starting its inspector server.
  const auto deadline = Clock::now() + std::chrono::seconds(application_ ? 60 : 0);
  for (;;) {
    auto [status, body] = http(port_, "POST", "/session", json::Json({{"capabilities", capabilities}}).dump());
    auto parsed = json::parse_strict(body);
    if (status == 200 && parsed) {
      session_ = (*parsed)["value"]["sessionId"].get<std::string>();
      break;
    }
    if (Clock::now() > deadline) throw std::runtime_error("new session failed: " + body);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The window tests run with a light app-lock derivation (the real one has
  // its own tests); other commands on a loaded machine still take a while.
  command("POST", "/timeouts", {{"script", 180000}});
}

DriverSession::DriverSession(const std::filesystem::path& data_dir, const std::vector<std::string>& extra_args) {
  start_driver(data_dir, {});
  json::Json args = json::Json::array({"--data-dir=" + data_dir.string(), "--automation", "--fast-applock-kdf"});
  for (const auto& arg : extra_args) args.push_back(arg);
  new_session({{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", harness_path().string()}, {"args", args}}}}}});
}

// Here the test starts the application itself and the driver attaches to its inspector address, so
// the application is a child of the test and not of the driver. That lets it outlive a session,
// which reconnect() builds on.
DriverSession::DriverSession(const std::filesystem::path& data_dir, const std::vector<std::string>& extra_args,
                             Attached) {
  const int inspector = free_port();
  const std::string output = (data_dir.parent_path() / ("harness-" + std::to_string(inspector) + ".log")).string();
  std::vector<std::string> argv = {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >>\"$out\" 2>&1", "sh", output,
                                   harness_path().string(), "--data-dir=" + data_dir.string(), "--automation",
                                   "--fast-applock-kdf"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  const std::string address = "127.0.0.1:" + std::to_string(inspector);
  application_.emplace(Child::spawn(argv, {{"DISPLAY", test_display()}, {"WEBKIT_INSPECTOR_SERVER", address}}));
  // Each new session replaces the one the driver ended.
  start_driver(data_dir, {"--target=" + address, "--replace-on-new-session"});
  new_session(json::Json::object());
}

void DriverSession::reconnect() { new_session(json::Json::object()); }

// The session is deleted while the driver can still answer, then the driver is stopped, and an
// attached application last. Each gets 5 seconds after SIGTERM before wait() kills its group.
DriverSession::~DriverSession() {
  if (!session_.empty()) http(port_, "DELETE", "/session/" + session_, "");
  if (driver_) {
    ::kill(driver_->pid(), SIGTERM);
    driver_->wait(std::chrono::seconds(5));
  }
  if (application_) {
    ::kill(application_->pid(), SIGTERM);
    application_->wait(std::chrono::seconds(5));
  }
}

// Returns the "value" member of the answer. A WebDriver error arrives the same way, as an object
// with an "error" key, which click() and wait_for() look for; an answer without "value" becomes a
// string with the HTTP status.
json::Json DriverSession::command(const std::string& method, const std::string& path, const json::Json& body) {
  auto [status, text] = http(port_, method, "/session/" + session_ + path, body.is_null() ? "" : body.dump());
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->contains("value")) return json::Json("webdriver answered " + std::to_string(status));
  return (*parsed)["value"];
}

json::Json DriverSession::execute(const std::string& script, const json::Json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

json::Json DriverSession::execute_async(const std::string& script, const json::Json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

// Both outcomes of the promise call done, giving {"ok": ...} or {"error": ...}. Without the second
// handler a rejected command would leave the script waiting until its timeout.
json::Json DriverSession::invoke(std::string_view cmd, const json::Json& args) {
  return execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__larkspine_ipc__.invoke(arguments[0], arguments[1])"
      ".then(value => done({ok: value}), error => done({error: error}));",
      json::Json::array({std::string(cmd), args}));
}

// Polls in the page every 50 ms until the expression is truthy and returns its value, or null when
// time runs out. It must be a single JavaScript expression, as it is placed inside parentheses;
// one that throws counts as not yet true. An object result with an "error" key is taken for a
// driver error and polled again.
json::Json DriverSession::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Inlined: the page's policy allows no eval, so the expression cannot travel as text.
    json::Json value = execute_async("const done = arguments[arguments.length - 1]; const until = Date.now() + " +
                                     std::to_string(std::max<std::int64_t>(left.count(), 0)) +
                                     "; (function poll() { let value = null; try { value = (" + expression +
                                     "); } catch (e) { value = null; }"
                                     " if (value) return done(value); if (Date.now() > until) return done(null);"
                                     " setTimeout(poll, 50); })();");
    // A script cut short by the page (the driver answers an error) is polled again.
    const bool cut_short = value.is_object() && value.contains("error");
    if (!cut_short || Clock::now() >= deadline) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Returns the driver's id for the first match, or an empty string when none appears in time. A
// selector starting with "//" is sent as XPath, others as CSS. At least one query is made even
// with a zero timeout.
std::string DriverSession::element(const std::string& selector, std::chrono::milliseconds timeout) {
  const bool xpath = selector.starts_with("//");
  const json::Json query = {{"using", xpath ? "xpath" : "css selector"}, {"value", selector}};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const json::Json found = command("POST", "/element", query);
    if (found.is_object()) {
      // WebDriver wraps the id in an object whose fixed key starts with "element-", so the prefix
      // is enough to find it.
      for (const auto& [key, value] : found.items()) {
        if (key.starts_with("element-") && value.is_string()) return value.get<std::string>();
      }
    }
    if (Clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Matches the visible text or the aria-label exactly. The name sits between single quotes in the
// XPath, which has no escape for them, so it must not contain an apostrophe.
std::string DriverSession::button(const std::string& name, std::chrono::milliseconds timeout) {
  return element("//button[normalize-space()='" + name + "' or @aria-label='" + name + "']", timeout);
}

bool DriverSession::click(const std::string& element_id) {
  // A refused click is printed: the step that waits for its effect can only
  // say that the effect never came.
  const json::Json clicked = command("POST", "/element/" + element_id + "/click", json::Json::object());
  if (!clicked.is_object() || !clicked.contains("error")) return true;
  std::cerr << "a click was refused: " << clicked.dump() << "\n";
  return false;
}

void DriverSession::type(const std::string& element_id, const std::string& text) {
  command("POST", "/element/" + element_id + "/value", {{"text", text}});
}

// Sets the value through the prototype's setter, passing by any value property a page framework
// put on the element itself. Assigning from script fires no event, so one is sent by hand,
// bubbling to reach listeners higher up. index counts the matches of selector from 0, and there is
// no waiting for them to appear.
void DriverSession::fill(const std::string& selector, int index, const std::string& value) {
  execute(
      "const el = document.querySelectorAll(arguments[0])[arguments[1]];"
      "Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, arguments[2]);"
      "el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));"
      "return null;",
      json::Json::array({selector, index, value}));
}

bool click_listed_row(DriverSession& window, const std::string& subject) {
  const std::string row_path = "//li[@data-uid][.//*[normalize-space()='" + subject + "']]//button";
  // WebDriver refuses a click on a row the list has drawn again since it was
  // found (or one still under a closing dialog): the row is found again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string row = window.element(row_path, std::chrono::seconds(60));
    if (row.empty()) return false;
    if (window.click(row)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool open_listed_message(DriverSession& window, const std::string& subject) {
  if (click_listed_row(window, subject) &&
      window.wait_for("(() => { const h = document.querySelector('article[aria-label=Message] h2');"
                      " return h && h.textContent === " +
                          json::Json(subject).dump() + "; })()",
                      std::chrono::seconds(60)) == true) {
    return true;
  }
  std::cerr << "the message '" << subject << "' did not open; the window reads: "
            << window.execute("return document.body.innerText;").dump() << "\n";
  return false;
}

// The fieldset inputs are addressed by position: 0 and 1 are the IMAP host and port, 2 and 3 the
// SMTP ones, so a change to the form's order must be followed here. Success is judged by the
// Compose button appearing within 120 seconds.
bool add_account_through_form(DriverSession& window, const LocalAccount& account) {
  window.type(window.element("input[autocomplete=name]"), account.name);
  window.type(window.element("input[type=email]"), account.address);
  window.type(window.element("input[type=password]"), account.password);
  window.click(window.button("Server settings"));
  window.type(window.element("input[autocomplete=username]"), account.username);
  window.fill("fieldset input", 0, "127.0.0.1");
  window.fill("fieldset input", 1, std::to_string(account.imap_port));
  window.fill("fieldset input", 2, "127.0.0.1");
  window.fill("fieldset input", 3, std::to_string(account.smtp_port));
  window.fill("fieldset select", 0, "plaintext_localhost_only");
  window.fill("fieldset select", 1, "plaintext_localhost_only");
  window.screenshot("add-account-local");
  window.click(window.button("Connect account"));
  return !window.button("Compose", std::chrono::seconds(120)).empty();
}

// Does nothing, and skips the pause, unless the environment variable names a directory. A picture
// that cannot be taken or decoded is dropped silently, so it does not fail the test.
void DriverSession::screenshot(const std::string& name) {
  const char* dir = std::getenv("LARKSPINE_E2E_SCREENSHOTS");
  if (dir == nullptr || dir[0] == '\0') return;
  // Panels fade in and dialogs slide up; let them settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const json::Json picture = command("GET", "/screenshot");
  if (!picture.is_string()) return;
  const auto bytes = base64_decode_strict(picture.get<std::string>());
  if (!bytes) return;
  std::ofstream(std::filesystem::path(dir) / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

std::vector<pid_t> DriverSession::web_processes() const { return descendants_named("WebKitWebProces"); }

// An attached application is known by its pid. One started by the driver is looked up by its cut
// name, "larkspine-mail-"; the first match is returned, or -1 if there is none.
pid_t DriverSession::application_process() const {
  if (application_) return application_->pid();
  // The kernel keeps the first 15 characters of a program's name.
  const std::string name = harness_path().filename().string().substr(0, 15);
  const std::vector<pid_t> found = descendants_named(name);
  return found.empty() ? -1 : found.front();
}

std::vector<pid_t> DriverSession::descendants_named(std::string_view prefix) const {
  // Every process with its parent; one that ends during the scan is left out.
  const std::vector<process_list::ListedProcess> processes = process_list::listed_processes();
  std::vector<pid_t> family = {application_ ? application_->pid() : driver_ ? driver_->pid() : -1};
  // The list grows while it is walked: with root 100, a child 101 and its child 102, the first
  // pass adds 101 and the second adds 102. It goes by index because push_back may move the
  // elements and would invalidate an iterator.
  for (std::size_t at = 0; at < family.size(); ++at) {
    for (const process_list::ListedProcess& process : processes) {
      if (process.parent == family[at]) family.push_back(process.pid);
    }
  }
  std::vector<pid_t> found;
  for (const process_list::ListedProcess& process : processes) {
    if (process.name.starts_with(prefix) && std::find(family.begin(), family.end(), process.pid) != family.end()) {
      found.push_back(process.pid);
    }
  }
  return found;
}

// Adds numbered lines until at least the requested size is reached, then a closing line, so the
// result is always somewhat longer than bytes. Every tenth line carries a link.
std::string long_plain_text(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 128);
  for (int n = 1; text.size() < bytes; ++n) {
    const std::string i = std::to_string(n);
    text += "Line " + i + ": the minutes of the meeting, the actions agreed and who takes them";
    text += n % 10 == 0 ? ", filed at https://example.org/minutes/" + i + ".\n" : ".\n";
  }
  return text + "Last line, see https://example.org/the-end.\n";
}

// Breaks the base64 text into lines of 76 characters, the MIME limit, each ended by CRLF. For 100
// characters that is 76 and 24 plus two line ends, 104 in all, which is what the reserve computes:
// 100 + 100 / 38 + 2.
std::string base64_lines(std::string_view bytes) {
  const std::string flat = base64_encode(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 38 + 2);
  for (std::size_t at = 0; at < flat.size(); at += 76) out.append(flat, at, 76).append("\r\n");
  return out;
}

}  // namespace larkspine::mail::desktop::testing
