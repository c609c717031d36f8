#include "support/real_keyring.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>

namespace larkspine::mail::desktop::testing {
namespace {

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

bool secrets_name_owned() {
  FILE* pipe = ::popen(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null",
      "r");
  if (pipe == nullptr) return true;
  char buffer[128] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  return std::string(buffer, n).find("boolean true") != std::string::npos;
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::optional<std::string> call_prompter(std::string_view method, std::string_view argument = {}) {
  std::string command =
      "gdbus call --session --dest com.larkspine.test.Prompter --object-path / --method "
      "com.larkspine.test.Prompter." +
      std::string(method);
  if (!argument.empty()) command += " " + shell_quote(argument);
  return command_output(command + " 2>/dev/null");
}

}  // namespace

bool answer_next_prompt_with(std::string_view password) {
  return call_prompter("ExpectPassword", password).has_value();
}

bool dismiss_next_prompt() { return call_prompter("ExpectDismiss").has_value(); }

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
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) == 1;
    g_list_free(objects);
    g_object_unref(collection);
  }
  if (error) g_error_free(error);
  g_object_unref(service);
  return locked;
}

bool stop_keyring_daemon() {
  const char* pid_text = std::getenv("LARKSPINE_TEST_KEYRING_PID");
  if (pid_text == nullptr) return false;
  const pid_t pid = static_cast<pid_t>(std::strtol(pid_text, nullptr, 10));
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return false;
  for (int i = 0; i < 250; ++i) {
    if (!secrets_name_owned()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<std::string> secret_tool_lookup(std::string_view service, std::string_view account) {
  const std::string command =
      "secret-tool lookup service " + shell_quote(service) + " account " + shell_quote(account) + " 2>/dev/null";
  return command_output(command);
}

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
  for (std::size_t pos = output.find(kAttribute); pos != std::string::npos; pos = output.find(kAttribute, pos)) {
    pos += kAttribute.size();
    accounts.push_back(output.substr(pos, output.find('\n', pos) - pos));
  }
  std::sort(accounts.begin(), accounts.end());
  return accounts;
}

bool secret_tool_clear(std::string_view service, std::string_view account) {
  // secret-tool fails when there was nothing to clear: the lookup tells.
  (void)command_output("secret-tool clear service " + shell_quote(service) + " account " + shell_quote(account) +
                       " 2>/dev/null");
  return !secret_tool_lookup(service, account).has_value();
}

bool secret_tool_store(std::string_view service, std::string_view account, std::string_view secret) {
  const std::string command = "secret-tool store --label=test service " + shell_quote(service) + " account " +
                              shell_quote(account) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  std::fwrite(secret.data(), 1, secret.size(), pipe);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace larkspine::mail::desktop::testing
