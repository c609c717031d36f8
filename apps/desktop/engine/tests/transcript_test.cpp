// Command transcripts: request and answer lines played through the registry
// against a temporary data directory and the real keyring (run under
// run-with-keyring.sh).
//
//   > command {"arg": ...}     an invocation (arguments optional; a name
//                              with blanks is written as a JSON string)
//   < {"ok": ...}              its answer line, as the test harness writes it
//
// In an expected answer the string "$any" matches any value and "$=name"
// matches the value that the first "$=name" took; in a request, "$=name" is
// replaced by that value.

#include <larkspine/mail/desktop/state.hpp>

#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "engine_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using Captures = std::map<std::string, json::Json>;

// Compares `actual` with `expected`; the first difference is described in `why`.
bool matches(const json::Json& expected, const json::Json& actual, Captures& captures, std::string& why) {
  if (expected.is_string()) {
    const auto& text = expected.get_ref<const std::string&>();
    if (text == "$any") return true;
    if (text.starts_with("$=")) {
      const auto [it, fresh] = captures.emplace(text.substr(2), actual);
      if (fresh || it->second == actual) return true;
      why = text + " was " + it->second.dump() + ", now " + actual.dump();
      return false;
    }
  }
  if (expected.is_object() && actual.is_object()) {
    if (expected.size() != actual.size()) {
      why = "keys differ: " + actual.dump();
      return false;
    }
    auto e = expected.begin();
    for (auto a = actual.begin(); a != actual.end(); ++a, ++e) {
      if (e.key() != a.key()) {
        why = "key " + a.key() + " where " + e.key() + " was expected";
        return false;
      }
      if (!matches(e.value(), a.value(), captures, why)) return false;
    }
    return true;
  }
  if (expected.is_array() && actual.is_array() && expected.size() == actual.size()) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!matches(expected[i], actual[i], captures, why)) return false;
    }
    return true;
  }
  if (expected == actual) return true;
  why = actual.dump() + " where " + expected.dump() + " was expected";
  return false;
}

// Puts the captured values in place of "$=name" in a request.
void substitute(json::Json& value, const Captures& captures) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const auto it = text.starts_with("$=") ? captures.find(text.substr(2)) : captures.end();
    if (it != captures.end()) value = it->second;
    return;
  }
  if (value.is_structured()) {
    for (auto& member : value) substitute(member, captures);
  }
}

void play(const std::string& name) {
  if (!testing::test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  testing::TempDir dir;
  Engine engine(testing::inline_ports());
  auto state = state::build_app_state(dir.path(), Keychain::system());
  ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
  engine.manage(*state);

  std::ifstream in(std::string(LARKSPINE_TEST_DATA_DIR) + "/" + name);
  ASSERT_TRUE(in) << name;
  Captures captures;
  std::optional<testing::Answer> pending;
  std::string request;
  int line_number = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    SCOPED_TRACE(name + ":" + std::to_string(line_number));
    if (line.starts_with("> ")) {
      ASSERT_FALSE(pending.has_value()) << "an answer line must follow " << request;
      request = line.substr(2);
      // A name with blanks in it is written as a JSON string.
      std::string command = request.substr(0, request.find(' '));
      std::size_t space = command.size();
      if (request.starts_with('"')) {
        space = request.find('"', 1) + 1;
        command = json::parse_strict(request.substr(0, space))->get<std::string>();
      }
      json::Json args = json::Json::object();
      if (space < request.size()) {
        auto parsed = json::parse_strict(request.substr(space + 1));
        ASSERT_TRUE(parsed.has_value()) << request;
        args = std::move(*parsed);
        substitute(args, captures);
      }
      pending = testing::call(engine, command, std::move(args));
    } else if (line.starts_with("< ")) {
      ASSERT_TRUE(pending.has_value()) << "an answer line without a request";
      auto expected = json::parse_strict(line.substr(2));
      ASSERT_TRUE(expected.has_value()) << line;
      std::string why;
      EXPECT_TRUE(matches(*expected, pending->line(), captures, why)) << request << ": " << why;
      pending.reset();
    }
  }
  EXPECT_FALSE(pending.has_value()) << "no answer line for " << request;
}

TEST(Transcript, ShellTextsAndInlineCommands) { play("shell.transcript"); }
TEST(Transcript, AppLock) { play("applock.transcript"); }
TEST(Transcript, OpenPgpKeyCommands) { play("pgp.transcript"); }
TEST(Transcript, AccountAndFolderCommandsRefuseBadInput) { play("accounts.transcript"); }

}  // namespace
}  // namespace larkspine::mail::desktop
