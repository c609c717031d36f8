// Test-only driver of the real application: the same shell, start-up hook and
// dispatcher, with a given data directory and the user's keychain.
//
//   larkspine-mail-harness --data-dir=DIR [--stdio] [--automation]
//
// --stdio reads one {"cmd": ..., "args": {...}} per line on standard input and
// writes one {"ok": ...} or {"error": ...} per line on standard output; end of
// input closes the application. --automation lets WebKitWebDriver drive the window.
// --fail-config makes building the configuration fail.

#include <larkspine/mail/desktop/entry.hpp>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

int main(int argc, char** argv) {
  larkspine::mail::desktop::RunOptions options;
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
