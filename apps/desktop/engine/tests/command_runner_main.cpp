// Test-only: the engine on a data directory, running commands one after the
// other as the application would, so that a test can kill it at any moment.
//
//   larkspine-desktop-command-runner DATA_DIR COMMANDS_JSON
//
// COMMANDS_JSON is an array of {"cmd": ..., "args": {...}}, or "@" and the
// path of a file holding it (for commands too large for an argument); each answer is
// written to standard output as one {"ok": ...} or {"error": ...} line. The
// servers are reached with the built-in trust (plaintext IMAP on loopback
// needs none). Exit 0 after the last command, 2 on bad arguments or a state
// that cannot be opened.

#include <larkspine/mail/desktop/runtime/engine.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "engine_support.hpp"

int main(int argc, char** argv) {
  using namespace larkspine::mail;
  using namespace larkspine::mail::desktop;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR COMMANDS_JSON\n", argv[0]);
    return 2;
  }
  std::string text = argv[2];
  if (text.starts_with("@")) {
    std::ifstream in(text.substr(1), std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    text = read.str();
  }
  auto commands = json::parse_strict(text);
  if (!commands || !commands->is_array()) {
    std::fprintf(stderr, "COMMANDS_JSON must be a JSON array\n");
    return 2;
  }
  auto state = desktop::state::build_app_state(argv[1], Keychain::system());
  if (!state) {
    std::fprintf(stderr, "state: %s\n", format_mail_error(state.error()).c_str());
    return 2;
  }
  desktop::Engine engine{desktop::testing::inline_ports()};
  engine.manage(*state);
  for (const auto& command : *commands) {
    const auto answer = desktop::testing::call(engine, command["cmd"].get<std::string>(), command["args"]);
    std::printf("%s\n", answer.line().dump().c_str());
    std::fflush(stdout);
  }
  return 0;
}
