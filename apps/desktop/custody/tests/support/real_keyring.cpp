/*
 * Drives the real keyring of the test session from outside the code under test. Items are read and
 * written through secret-tool, prompts are steered over D-Bus with gdbus, the collection is locked
 * through libsecret, and the daemon is controlled by signals to the process id in the environment.
 * KeyCreationTurnHolder runs a child process that owns the key creation bus name. Functions that
 * stop a process also wait for its bus name to disappear, because the next step of a test depends
 * on that.
 */
#include "support/real_keyring.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace larkspine::mail::desktop::testing {
namespace {

// Wraps the text in single quotes, where the shell expands nothing. An embedded quote closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

bool name_owned(std::string_view name) {
  const std::string command =
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:" +
      std::string(name) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  // Without an answer the name counts as still owned, so the loops waiting for its release never
  // take a failed query for success.
  if (pipe == nullptr) return true;
  char buffer[128] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  return std::string(buffer, n).find("boolean true") != std::string::npos;
}

bool secrets_name_owned() { return name_owned("org.freedesktop.secrets"); }

constexpr std::string_view kKeyCreationName = "com.larkspine.mail.KeyCreation";

pid_t keyring_daemon_pid() {
  const char* pid_text = std::getenv("LARKSPINE_TEST_KEYRING_PID");
  if (pid_text == nullptr) return -1;
  const pid_t pid = static_cast<pid_t>(std::strtol(pid_text, nullptr, 10));
  // Zero and negative values are refused because kill would treat them as process groups or as
  // every process it may signal.
  return pid > 0 ? pid : -1;
}

// Output of a shell command, nullopt when it failed.
std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A non-zero exit discards whatever was printed, so callers can tell a failed command from one
  // that succeeded with empty output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::optional<std::string> call_prompter(std::string_view method, std::string_view argument = {}) {
  std::string command =
      "gdbus call --session --dest com.larkspine.test.Prompter --object-path / --method "
      "com.larkspine.test.Prompter." +
      std::string(method);
  // An empty argument is left out altogether, as for the methods that take none.
  if (!argument.empty()) command += " " + shell_quote(argument);
  return command_output(command + " 2>/dev/null");
}

}  // namespace

bool answer_next_prompt_with(std::string_view password) {
  return call_prompter("ExpectPassword", password).has_value();
}

bool dismiss_next_prompt() { return call_prompter("ExpectDismiss").has_value(); }

// False also when the prompter could not be asked.
bool prompt_answer_waiting() {
  const auto answer = call_prompter("Expecting");
  return answer && answer->find("true") != std::string::npos;
}

bool test_keyring_available() { return std::getenv("LARKSPINE_TEST_KEYRING_PID") != nullptr; }

bool lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  // The result can be null without an error when no collection has the default alias; locked then
  // stays false.
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects were locked, and exactly one was passed in.
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) == 1;
    // Frees only the list nodes; the collection's reference is released separately below.
    g_list_free(objects);
    g_object_unref(collection);
  }
  if (error) g_error_free(error);
  g_object_unref(service);
  return locked;
}

bool stop_keyring_daemon() {
  const pid_t pid = keyring_daemon_pid();
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return false;
  // The signal only asks the daemon to exit, so the bus is polled until the name is free: 250
  // tries 20 ms apart, about 5 seconds plus the time of the queries.
  for (int i = 0; i < 250; ++i) {
    if (!secrets_name_owned()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A stopped process keeps its bus connection and name, so calls to it go unanswered instead of
// failing at once. The daemon stays that way until resume_keyring_daemon.
bool pause_keyring_daemon() {
  const pid_t pid = keyring_daemon_pid();
  return pid > 0 && ::kill(pid, SIGSTOP) == 0;
}

bool resume_keyring_daemon() {
  const pid_t pid = keyring_daemon_pid();
  return pid > 0 && ::kill(pid, SIGCONT) == 0;
}

bool delete_default_collection() {
  return command_output(
             "gdbus call --session --dest org.freedesktop.secrets --object-path "
             "/org/freedesktop/secrets/collection/login --method org.freedesktop.Secret.Collection.Delete "
             "2>/dev/null")
      .has_value();
}

// Returns only after the child has reported whether it got the name, so holding() is settled once
// construction ends. The parent closes its own copy of the write end before reading; otherwise a
// child that died early would never produce an end of file and the read would hang.
KeyCreationTurnHolder::KeyCreationTurnHolder() {
  int ready[2];
  if (::pipe(ready) != 0) return;
  // A child that owns the name (no queueing: it is taken only when free),
  // says so on the pipe and then waits to be killed.
  const std::string script =
      "import os,sys\n"
      "from gi.repository import Gio, GLib\n"
      "bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)\n"
      "reply = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', "
      "'RequestName', GLib.Variant('(su)', ('" +
      std::string(kKeyCreationName) +
      "', 4)), GLib.VariantType('(u)'), 0, -1, None)\n"
      "os.write(int(sys.argv[1]), b'1' if reply.unpack()[0] == 1 else b'0')\n"
      "GLib.MainLoop().run()\n";
  // The descriptor stays open across exec under the same number, which the script receives as
  // sys.argv[1].
  const std::string fd = std::to_string(ready[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  if (pid == 0) {
    ::close(ready[0]);
    ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), fd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Kept even if the child then fails to take the name, so end() still kills and reaps it.
  pid_ = pid;
  ::close(ready[1]);
  // Stays 0 when the pipe ends without a byte, which leaves holding_ false.
  char answer = 0;
  // The child's first byte, or the end of the pipe when it died first.
  while (::read(ready[0], &answer, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  holding_ = answer == '1';
}

KeyCreationTurnHolder::~KeyCreationTurnHolder() { (void)end(); }

bool KeyCreationTurnHolder::stop() { return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }

// Kills and reaps the child, then waits for the bus to drop the name, since that happens only once
// the bus notices the closed connection. A later start could otherwise still find the turn taken.
// Calling it again is harmless, which lets the destructor run it after a test already has.
bool KeyCreationTurnHolder::end() {
  if (pid_ <= 0) return true;
  // SIGKILL ends a stopped process too.
  (void)::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Cleared once reaped, because the system may give the same id to another process.
  pid_ = -1;
  for (int i = 0; i < 250; ++i) {
    if (!name_owned(kKeyCreationName)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<std::string> secret_tool_lookup(std::string_view service, std::string_view account) {
  const std::string command =
      "secret-tool lookup service " + shell_quote(service) + " account " + shell_quote(account) + " 2>/dev/null";
  return command_output(command);
}

// Reads the account names out of the search listing. Error output is merged in, so the attribute
// lines are found on whichever stream they are printed.
std::vector<std::string> secret_tool_accounts(std::string_view service) {
  const std::string command = "secret-tool search --all service " + shell_quote(service) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::string> accounts;
  if (pipe == nullptr) return accounts;
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  (void)::pclose(pipe);
  constexpr std::string_view kAttribute = "attribute.account = ";
  // Each match is cut from behind the marker up to the line end, so "attribute.account =
  // db:master" yields "db:master", and the next search continues from there.
  for (std::size_t pos = output.find(kAttribute); pos != std::string::npos; pos = output.find(kAttribute, pos)) {
    pos += kAttribute.size();
    accounts.push_back(output.substr(pos, output.find('\n', pos) - pos));
  }
  // Sorted so that tests can compare against a fixed list whatever order the service answers in.
  std::sort(accounts.begin(), accounts.end());
  return accounts;
}

bool secret_tool_clear(std::string_view service, std::string_view account) {
  // secret-tool fails when there was nothing to clear: the lookup tells.
  (void)command_output("secret-tool clear service " + shell_quote(service) + " account " + shell_quote(account) +
                       " 2>/dev/null");
  return !secret_tool_lookup(service, account).has_value();
}

// The secret goes through standard input rather than the command line, so its bytes need no
// quoting and arrive without an added newline.
bool secret_tool_store(std::string_view service, std::string_view account, std::string_view secret) {
  const std::string command = "secret-tool store --label=test service " + shell_quote(service) + " account " +
                              shell_quote(account) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  std::fwrite(secret.data(), 1, secret.size(), pipe);
  // Closing the pipe gives secret-tool its end of input, then waits for its exit status.
  const int status = ::pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace larkspine::mail::desktop::testing
