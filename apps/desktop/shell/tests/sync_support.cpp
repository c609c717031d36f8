/*
 * Runs a mock notification daemon as a child process and reads back what it was asked to show. The
 * constructor starts the child with a log file in a fresh temporary directory, then polls the
 * session bus until the service's name has an owner. From then on the log is the only link between
 * the two: reading parses it again from the start, and waiting repeats that read while driving
 * GLib. The destructor ends the child before deleting the directory it logs into.
 */
#include "sync_support.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace larkspine::mail::desktop::testing {

namespace {

bool service_on_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

// The quoted strings of a logged call, in order (dbusmock writes string
// arguments in double quotes).
std::vector<std::string> quoted_strings(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    const auto end = line.find('"', i + 1);
    if (end == std::string::npos) break;
    out.push_back(line.substr(i + 1, end - i - 1));
    // Resumes at the closing quote, which ++i then skips, so it can't be taken for the next
    // opening one.
    i = end;
  }
  return out;
}

}  // namespace

NotificationService::NotificationService() {
  char dir_template[] = "/tmp/larkspine-notify.XXXXXX";
  // Leaves log_ empty and pid_ at -1, so running() is false and the destructor has nothing to
  // undo.
  if (::mkdtemp(dir_template) == nullptr) return;
  log_ = std::filesystem::path(dir_template) / "calls.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", log_.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return;
  pid_ = pid;
  // Up to 500 polls 20 ms apart, about 10 seconds plus the time of the bus calls. After that the
  // child is ended and reaped.
  for (int i = 0; i < 500; ++i) {
    if (service_on_bus()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // Keeps the destructor from signalling a reaped pid; log_ stays set, so the directory is still
  // removed.
  pid_ = -1;
}

NotificationService::~NotificationService() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!log_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(log_.parent_path(), ec);
  }
}

std::vector<std::string> NotificationService::notifications() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" Notify ") == std::string::npos) continue;
    // app name, icon, title, body
    const auto strings = quoted_strings(line);
    // The numeric replaces-id is not quoted and so takes no index: "app" 0 "icon" "Hi" "Text"
    // gives "Hi|Text".
    if (strings.size() >= 4) out.push_back(strings[2] + "|" + strings[3]);
  }
  return out;
}

std::vector<std::string> NotificationService::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Handles whatever is ready without blocking, so that the log is read after pending GLib work
    // has run.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    auto seen = notifications();
    // A timeout also returns what was seen, so callers must check the size.
    if (seen.size() >= count || std::chrono::steady_clock::now() > deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace larkspine::mail::desktop::testing
