#pragma once

// The Linux webview shell: one GTK window with a WebKitGTK view, the embedded
// assets on a custom scheme, the invoke bridge and the plugins.

#include <larkspine/mail/desktop/app_handle.hpp>
#include <larkspine/mail/desktop/runtime/invocation.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {

// The log target of the window, its bridge and its plugins.
inline constexpr std::string_view kShellLogTarget = "larkspine_mail_desktop::shell";

inline constexpr std::string_view kAssetScheme = "larkspine";
inline constexpr std::string_view kAppOrigin = "larkspine://app";

// A plugin answers the shell commands "<name>.<command>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Called once the window exists, before the start-up hook.
  virtual void attach(AppHandle& /*app*/, void* /*gtk_window*/) {}
  // False when the command is not the plugin's.
  virtual bool handle(AppHandle& app, std::string_view command, const json::Json& args,
                      std::shared_ptr<Responder> responder) = 0;
};

[[nodiscard]] std::unique_ptr<Plugin> new_dialog_plugin();
// Test harness only: a dialog plugin that shows no panel. Each open or save
// request is appended as one JSON line ({"command", "options"}) to
// <dir>/dialog-requests.jsonl and answered with the JSON in <dir>/dialog-answer.json
// (null, a path or a list of paths; null when the file is missing).
[[nodiscard]] std::unique_ptr<Plugin> new_dialog_plugin_for_testing(std::filesystem::path dir);
[[nodiscard]] std::unique_ptr<Plugin> new_notification_plugin();
// The notification plugin's notifier: posts on `main_thread` (the GLib main
// loop) to org.freedesktop.Notifications on the session bus.
[[nodiscard]] std::shared_ptr<Notifier> new_desktop_notifier(std::shared_ptr<MainThread> main_thread);
[[nodiscard]] std::unique_ptr<Plugin> new_opener_plugin();
// Test harness only: an opener that appends each URL it would open, one per
// line, to `log` instead of starting the system's handler.
[[nodiscard]] std::unique_ptr<Plugin> new_opener_plugin_for_testing(std::filesystem::path log);

// Opens a URL that opener_allows_url accepts, as url_for_opener gives it, with
// the system's handler, or, when `log_for_testing` is set (test harness only),
// appends it to that file.
[[nodiscard]] std::expected<void, std::string> launch_url(std::string_view url,
                                                          const std::filesystem::path& log_for_testing);

using SetupHook = std::function<std::expected<void, StartupFailure>(AppHandle&)>;
using InvokeHandler = std::function<bool(AppHandle&, Invocation)>;

// Routes one invocation: a granted plugin command, else the invoke handler,
// else the not-found text.
void route_invocation(AppHandle& app, const std::vector<std::unique_ptr<Plugin>>& plugins, const InvokeHandler& handler,
                      Invocation invocation);

struct ShellOptions {
  // Test harness only: lets WebKitWebDriver drive the window.
  bool automation_for_testing = false;
  // Test harness only: one JSON invocation per line on standard input,
  // one answer per line on standard output.
  bool stdio_for_testing = false;
  // Test harness only: links the shell opens from the page are appended to
  // this file instead of being handed to the system (see launch_url).
  std::filesystem::path opener_log_for_testing;
  // Test harness only: each page menu is recorded in this file as one JSON
  // line (the items WebKit offered and those kept) and is not shown.
  std::filesystem::path context_menu_log_for_testing;
  // Test harness only: the dialog that tells of a failed start-up is not
  // shown (a driven harness has no one to close it); its text goes to
  // standard error as a line "startup dialog: " and the text.
  bool startup_dialog_hidden_for_testing = false;
  // Test harness only: each notice the shell shows in the window in place
  // of the page (a start that waits, a page that could not be brought back)
  // is appended to this file as one JSON line: {"text", "reload"}.
  std::filesystem::path notice_log_for_testing;
};

class ShellBuilder {
 public:
  ShellBuilder();
  ShellBuilder& plugin(std::unique_ptr<Plugin> plugin);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& invoke_handler(InvokeHandler handler);
  ShellBuilder& options(ShellOptions options);
  ShellBuilder& data_dir_for_testing(std::string dir);

  [[nodiscard]] const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

  // Builds the shell and runs its event loop until the window closes.
  [[nodiscard]] std::expected<void, std::string> run(AppContext context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  InvokeHandler handler_;
  ShellOptions options_;
  std::string data_dir_for_testing_;
};

}  // namespace larkspine::mail::desktop
