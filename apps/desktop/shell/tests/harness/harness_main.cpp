// Test-only driver of the real application: the same shell, start-up hook and
// dispatcher, with a given data directory and the user's keychain.
//
//   larkspine-mail-harness --data-dir=DIR [--stdio] [--automation] [--server-trust-for-testing=...]
//
// --stdio reads one {"cmd": ..., "args": {...}} per line on standard input and
// writes one {"ok": ...} or {"error": ...} per line on standard output; end of
// input closes the application. --automation lets WebKitWebDriver drive the window.
// --fail-config makes building the configuration fail.
// --server-trust-for-testing=IMAP_CA.pem,SMTP_CA.pem makes the IMAP and SMTP
// clients trust exactly these test CAs (PEM files) instead of the built-in roots.
// --dialog-answers-for-testing=DIR answers the open and save panels from files in
// DIR instead of showing them (see new_dialog_plugin_for_testing).
// --opener-log-for-testing=FILE appends every link the application would open
// to FILE, one per line, instead of handing it to the system.
// --context-menu-log-for-testing=FILE records every page menu as one JSON line
// in FILE (the items WebKit offered and those the shell kept) instead of
// showing it.
// --allow-any-local-path-for-testing lets compose attach, and attachment_save
// write, any path, not only those the open and save panels returned.
// --notice-log-for-testing=FILE appends every notice the window shows in place
// of the page to FILE, one JSON line each.
// --key-creation-wait-for-testing=SECONDS shortens the wait for the turn to
// create the database key (120 s).
// --fast-applock-kdf gives the app lock a light key derivation, so that window
// tests on a loaded machine do not wait on the real one (its own tests use it).

#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include <larkspine/mail/desktop/entry.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <stdexcept>
#include <string_view>

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "IMAP_CA.pem,SMTP_CA.pem": the trust of each client, or nothing when a file cannot be read.
std::optional<larkspine::mail::desktop::ServerTrust> server_trust_from(std::string_view files) {
  using larkspine::mail::policy::TrustForTesting;
  const std::size_t comma = files.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto imap = read_file(std::string(files.substr(0, comma)));
  auto smtp = read_file(std::string(files.substr(comma + 1)));
  if (!imap || !smtp) return std::nullopt;
  return larkspine::mail::desktop::ServerTrust{TrustForTesting::only_anchor_for_testing(*imap),
                                               TrustForTesting::only_anchor_for_testing(*smtp)};
}

}  // namespace

int main(int argc, char** argv) {
  larkspine::mail::desktop::RunOptions options;
  // A driven harness has no one to close the start-up failure dialog.
  options.shell.startup_dialog_hidden_for_testing = true;
  // Several options adjust the engine; each adds to what the others did.
  const auto add_before_setup = [&options](std::function<void(larkspine::mail::desktop::Engine&)> step) {
    options.before_setup_for_testing = [earlier = std::move(options.before_setup_for_testing),
                                        step = std::move(step)](larkspine::mail::desktop::Engine& engine) {
      if (earlier) earlier(engine);
      step(engine);
    };
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--data-dir=")) {
      options.data_dir_for_testing = std::string(arg.substr(std::strlen("--data-dir=")));
    } else if (arg == "--stdio") {
      options.shell.stdio_for_testing = true;
    } else if (arg == "--fail-config") {
      options.build_context_for_testing = []() -> larkspine::mail::desktop::AppContext {
        throw std::runtime_error("configuration refused by the test");
      };
    } else if (arg == "--fast-applock-kdf") {
      options.after_setup_for_testing = [](larkspine::mail::desktop::state::AppState& state) {
        state.applock->set_kdf_params_for_testing(
            {.algorithm = "argon2id", .version = 1, .m_cost_kib = 8192, .t_cost = 1, .parallelism = 1});
      };
    } else if (arg.starts_with("--server-trust-for-testing=")) {
      auto trust = server_trust_from(arg.substr(std::strlen("--server-trust-for-testing=")));
      if (!trust) {
        std::fprintf(stderr, "--server-trust-for-testing needs two readable PEM files: IMAP_CA,SMTP_CA\n");
        return 2;
      }
      add_before_setup(
          [trust = *trust](larkspine::mail::desktop::Engine& engine) { engine.set_server_trust_for_testing(trust); });
    } else if (arg == "--allow-any-local-path-for-testing") {
      add_before_setup(
          [](larkspine::mail::desktop::Engine& engine) { engine.local_files().allow_any_path_for_testing(); });
    } else if (arg.starts_with("--dialog-answers-for-testing=")) {
      options.dialog_answers_for_testing = std::string(arg.substr(std::strlen("--dialog-answers-for-testing=")));
    } else if (arg.starts_with("--opener-log-for-testing=")) {
      options.shell.opener_log_for_testing = std::string(arg.substr(std::strlen("--opener-log-for-testing=")));
    } else if (arg.starts_with("--context-menu-log-for-testing=")) {
      options.shell.context_menu_log_for_testing =
          std::string(arg.substr(std::strlen("--context-menu-log-for-testing=")));
    } else if (arg.starts_with("--notice-log-for-testing=")) {
      options.shell.notice_log_for_testing = std::string(arg.substr(std::strlen("--notice-log-for-testing=")));
    } else if (arg.starts_with("--key-creation-wait-for-testing=")) {
      larkspine::mail::desktop::set_key_creation_wait_for_testing(
          std::chrono::seconds(std::atoi(argv[i] + std::strlen("--key-creation-wait-for-testing="))));
    } else if (arg == "--show-startup-dialog") {
      options.shell.startup_dialog_hidden_for_testing = false;
    } else if (arg == "--automation") {
      options.shell.automation_for_testing = true;
    } else {
      std::fprintf(stderr, "ignoring unknown option %s\n", argv[i]);
    }
  }
  if (options.data_dir_for_testing.empty()) {
    std::fprintf(stderr, "--data-dir is required\n");
    return 2;
  }
  larkspine::mail::desktop::run_with_options(options);
  return 0;
}
