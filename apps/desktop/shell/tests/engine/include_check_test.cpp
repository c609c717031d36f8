// The engine and the custody area build without the window toolkit, the
// webview and GLib: none of their sources includes those headers (the Secret
// Service backend, the custody area's one platform port, excepted), and no
// engine source includes the platform layer's headers.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every path in these tests is built from this root, so plain path comparison works between a
// listed file and a path joined by hand.
const fs::path kShell = fs::path(LARKSPINE_SOURCE_DIR) / "apps/desktop/shell";

// The element count is written out, so change it together with the list. A count left too high
// adds an empty entry, and an empty directory name would make sources_under walk the whole shell
// tree.
constexpr std::array<std::string_view, 11> kEngineDirs = {"src/runtime",       "src/state",          "src/settings",
                                                          "src/commands",      "src/accounts",       "src/mail_ops",
                                                          "src/mailbox_cache", "src/message_cache",  "src/change_store",
                                                          "src/outbox_store",  "src/background_sync"};
constexpr std::array<std::string_view, 4> kCustodyDirs = {"src/credentials", "src/applock", "src/pgp_store",
                                                          "src/pgp_engine"};
constexpr std::string_view kSecretServicePort = "src/credentials/secret_service.cpp";

// Matched as prefixes of the include target. "glib" has no slash so that it covers "glib.h" as
// well as "glib/...". An empty entry here would match every target.
constexpr std::array<std::string_view, 10> kToolkitHeaders = {
    "gtk/", "gdk/", "webkit2/", "JavaScriptCore/", "jsc/", "libsoup/", "glib", "gio/", "gobject/", "libsecret/"};
// Compared as whole targets, not prefixes, so a platform header is caught only under exactly this
// spelling.
constexpr std::array<std::string_view, 3> kPlatformHeaders = {
    "larkspine/mail/desktop/app_handle.hpp", "larkspine/mail/desktop/shell.hpp", "larkspine/mail/desktop/entry.hpp"};

std::vector<fs::path> sources_under(std::string_view dir) {
  std::vector<fs::path> files;
  const fs::path root = kShell / dir;
  // The directory iterator throws on a missing path, so a missing directory gives an empty list
  // instead. A wrong root therefore shows up only through the file count asserted in the first
  // test.
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto extension = entry.path().extension();
    if (entry.is_regular_file() && (extension == ".cpp" || extension == ".hpp")) files.push_back(entry.path());
  }
  return files;
}

// The targets of the file's #include lines.
std::vector<std::string> includes_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> targets;
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    // Looking at the first non-blank character skips an include that is commented out with
    // slashes.
    if (start == std::string::npos || line.compare(start, 1, "#") != 0) continue;
    const auto directive = line.find("include", start);
    if (directive == std::string::npos) continue;
    const auto open = line.find_first_of("<\"", directive);
    // With no opening delimiter, npos is passed on, so that open + 1 does not wrap round to 0 and
    // the one test below covers both cases. For #include "a/b.hpp", open is 9 and close is 17,
    // which gives the 7 characters from 10.
    const auto close = open == std::string::npos ? open : line.find_first_of(">\"", open + 1);
    if (close == std::string::npos) continue;
    targets.push_back(line.substr(open + 1, close - open - 1));
  }
  return targets;
}

void append(std::vector<fs::path>& files, const std::vector<fs::path>& more) {
  files.insert(files.end(), more.begin(), more.end());
}

bool names_toolkit(const std::string& target) {
  for (const auto prefix : kToolkitHeaders) {
    if (target.starts_with(prefix)) return true;
  }
  return false;
}

TEST(IncludeCheck, EngineAndCustodyIncludeNoToolkitHeader) {
  std::vector<fs::path> files;
  for (const auto dir : kEngineDirs) append(files, sources_under(dir));
  for (const auto dir : kCustodyDirs) append(files, sources_under(dir));
  append(files, sources_under("include/larkspine/mail/desktop"));
  // With no files the loop below would pass without checking anything.
  ASSERT_GT(files.size(), 30u) << "the source tree was not found";
  for (const auto& file : files) {
    if (file == kShell / kSecretServicePort) continue;
    for (const auto& target : includes_of(file)) {
      EXPECT_FALSE(names_toolkit(target)) << file.lexically_relative(kShell) << " includes " << target;
    }
  }
}

TEST(IncludeCheck, EngineIncludesNoPlatformHeader) {
  for (const auto dir : kEngineDirs) {
    for (const auto& file : sources_under(dir)) {
      for (const auto& target : includes_of(file)) {
        for (const auto platform : kPlatformHeaders) {
          EXPECT_NE(target, platform) << file.lexically_relative(kShell) << " includes the platform layer";
        }
      }
    }
  }
}

// The checker itself sees an include that would break the rule.
TEST(IncludeCheck, SecretServicePortIsSeen) {
  // This also fails if the port file is moved or renamed, because an unopened file yields no
  // targets. The exception in the first test would then name a stale path.
  bool found = false;
  for (const auto& target : includes_of(kShell / kSecretServicePort)) found = found || names_toolkit(target);
  EXPECT_TRUE(found);
}

}  // namespace
