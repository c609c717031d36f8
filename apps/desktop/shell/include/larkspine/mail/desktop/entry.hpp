#pragma once

// The program's start: logging, the shell with its plugins, the start-up hook,
// the dispatcher and the generated configuration; then the event loop.

#include <larkspine/mail/desktop/shell.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace larkspine::mail::desktop {

class Engine;
namespace state {
struct AppState;
}

// What the test harness changes; the application passes the defaults.
struct RunOptions {
  ShellOptions shell;
  std::string data_dir_for_testing;
  // Test harness only: replaces the generated configuration's builder.
  std::function<AppContext()> build_context_for_testing;
  // Test harness only: adjusts the state the start-up hook built.
  std::function<void(state::AppState&)> after_setup_for_testing;
  // Test harness only: native dialogs answered from files in this directory
  // (see new_dialog_plugin_for_testing); empty means the real panels.
  std::filesystem::path dialog_answers_for_testing;
  // Test harness only: adjusts the engine before the start-up hook runs.
  std::function<void(Engine&)> before_setup_for_testing;
};

// Returns only when the event loop ends without an error; every failure ends the process.
void run();
void run_with_options(const RunOptions& options);

// Registers the three plugins in their fixed order: dialogs, notifications, opener.
void add_default_plugins(ShellBuilder& builder);

}  // namespace larkspine::mail::desktop
