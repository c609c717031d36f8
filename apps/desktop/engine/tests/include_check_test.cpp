// The back end's layers, read from the #include lines of the sources:
// - the engine and custody build without the window toolkit, the webview and
//   GLib (the Secret Service backend, custody's one platform port, excepted);
// - inside the engine every folder includes only its own headers and those of
//   the folders below it, so a dependency that runs back up fails here.
// The targets' include paths already keep the shell out of the engine and the
// engine out of custody; this check covers the folders within the engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kDesktop = fs::path(LARKSPINE_SOURCE_DIR) / "apps/desktop";
const fs::path kEngine = kDesktop / "engine";
const fs::path kSecretServicePort = kDesktop / "custody/src/credentials/secret_service.cpp";

constexpr std::array<std::string_view, 10> kToolkitHeaders = {
    "gtk/", "gdk/", "webkit2/", "JavaScriptCore/", "jsc/", "libsoup/", "glib", "gio/", "gobject/", "libsecret/"};

// Each engine folder and the folders it may include (its own always).
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"model", {}},
    {"runtime", {}},
    {"settings", {}},
    {"state", {"settings", "runtime"}},
    {"wire", {"model", "settings"}},
    {"cache", {"model", "state", "settings", "runtime"}},
    {"imap_ops", {"model", "runtime"}},
    {"outbox", {"model", "state", "settings", "runtime", "cache", "imap_ops"}},
    {"usecases", {"model", "state", "settings", "runtime", "cache", "imap_ops", "outbox"}},
    {"background_sync", {"model", "state", "settings", "runtime", "cache", "imap_ops", "outbox", "usecases"}},
    {"commands", {"model", "state", "settings", "runtime", "wire", "usecases", "background_sync"}},
};

// The engine's public headers, by the folder they belong to (log_targets.hpp
// belongs to none: every folder names its target there).
const std::map<std::string, std::string> kPublicHeaderFolder = {
    {"larkspine/mail/desktop/accounts.hpp", "model"},      {"larkspine/mail/desktop/commands.hpp", "commands"},
    {"larkspine/mail/desktop/command_context.hpp", "runtime"},
    {"larkspine/mail/desktop/engine.hpp", "runtime"},      {"wire/frontend_json.hpp", "wire"},
    {"larkspine/mail/desktop/invocation.hpp", "runtime"},  {"larkspine/mail/desktop/local_files.hpp", "runtime"},
    {"larkspine/mail/desktop/mailbox_cache.hpp", "cache"}, {"larkspine/mail/desktop/runtime.hpp", "runtime"},
    {"larkspine/mail/desktop/settings.hpp", "settings"},   {"larkspine/mail/desktop/startup.hpp", "commands"},
    {"larkspine/mail/desktop/state.hpp", "state"},
};

std::vector<fs::path> sources_under(const fs::path& root) {
  std::vector<fs::path> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto extension = entry.path().extension();
    if (entry.is_regular_file() && (extension == ".cpp" || extension == ".hpp")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The targets of the file's #include lines.
std::vector<std::string> includes_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> targets;
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 1, "#") != 0) continue;
    const auto directive = line.find("include", start);
    if (directive == std::string::npos) continue;
    const auto open = line.find_first_of("<\"", directive);
    const auto close = open == std::string::npos ? open : line.find_first_of(">\"", open + 1);
    if (close == std::string::npos) continue;
    targets.push_back(line.substr(open + 1, close - open - 1));
  }
  return targets;
}

bool names_toolkit(const std::string& target) {
  return std::any_of(kToolkitHeaders.begin(), kToolkitHeaders.end(),
                     [&](std::string_view prefix) { return target.starts_with(prefix); });
}

// The engine folder an include names, or "" for a header outside the engine.
std::string folder_of_include(const std::string& target) {
  if (auto known = kPublicHeaderFolder.find(target); known != kPublicHeaderFolder.end()) return known->second;
  for (const auto& [prefix, folder] :
       {std::pair<std::string_view, std::string_view>{"larkspine/mail/desktop/commands/", "commands"},
        {"larkspine/mail/desktop/wire/", "wire"},
        {"larkspine/mail/desktop/model/", "model"}}) {
    if (target.starts_with(prefix)) return std::string(folder);
  }
  const auto slash = target.find('/');
  if (slash != std::string::npos && kMayInclude.contains(target.substr(0, slash))) return target.substr(0, slash);
  return {};
}

// The engine folder a source file of the engine belongs to.
std::string folder_of_source(const fs::path& file) {
  const auto relative = file.lexically_relative(kEngine);
  auto part = relative.begin();
  if (*part == "src") return (++part)->string();
  return folder_of_include(relative.lexically_relative("include").string());
}

// Whether an engine folder including `target` breaks the order.
bool runs_upward(const std::string& folder, const std::string& target) {
  const std::string named = folder_of_include(target);
  return !named.empty() && named != folder && !kMayInclude.at(folder).contains(named);
}

// Every include of an engine folder that is not its own or below it.
std::vector<std::string> upward_includes(const std::vector<fs::path>& files) {
  std::vector<std::string> found;
  for (const auto& file : files) {
    const std::string folder = folder_of_source(file);
    // A header of no folder (the log targets) is below them all.
    if (folder.empty() && file.parent_path().filename() == "desktop") {
      for (const auto& target : includes_of(file)) {
        if (!folder_of_include(target).empty())
          found.push_back(file.lexically_relative(kEngine).string() + " includes " + target);
      }
      continue;
    }
    const auto allowed = kMayInclude.find(folder);
    if (allowed == kMayInclude.end()) {
      found.push_back(file.lexically_relative(kEngine).string() + " is in no known folder");
      continue;
    }
    for (const auto& target : includes_of(file)) {
      if (!runs_upward(folder, target)) continue;
      found.push_back(file.lexically_relative(kEngine).string() + " (" + folder + ") includes " + target);
    }
  }
  return found;
}

TEST(IncludeCheck, EngineAndCustodyIncludeNoToolkitHeader) {
  std::vector<fs::path> files;
  for (const char* dir : {"engine/src", "engine/include", "engine/tests", "custody/src", "custody/include"}) {
    auto more = sources_under(kDesktop / dir);
    files.insert(files.end(), more.begin(), more.end());
  }
  ASSERT_GT(files.size(), 60u) << "the source tree was not found";
  for (const auto& file : files) {
    if (file == kSecretServicePort) continue;
    for (const auto& target : includes_of(file)) {
      EXPECT_FALSE(names_toolkit(target)) << file.lexically_relative(kDesktop) << " includes " << target;
    }
  }
}

TEST(IncludeCheck, NoEngineFolderIncludesOneAboveIt) {
  std::vector<fs::path> files = sources_under(kEngine / "src");
  auto headers = sources_under(kEngine / "include");
  files.insert(files.end(), headers.begin(), headers.end());
  ASSERT_GT(files.size(), 40u) << "the source tree was not found";
  for (const auto& finding : upward_includes(files)) ADD_FAILURE() << finding;
}

// The checkers themselves see an include that would break a rule.
TEST(IncludeCheck, TheCheckersSeeABreach) {
  bool found = false;
  for (const auto& target : includes_of(kSecretServicePort)) found = found || names_toolkit(target);
  EXPECT_TRUE(found);

  EXPECT_TRUE(runs_upward("cache", "wire/common.hpp"));
  EXPECT_TRUE(runs_upward("imap_ops", "usecases/with_account.hpp"));
  EXPECT_TRUE(runs_upward("wire", "larkspine/mail/desktop/commands.hpp"));
  EXPECT_FALSE(runs_upward("usecases", "imap_ops/session.hpp"));
  EXPECT_FALSE(runs_upward("cache", "larkspine/mail/store/db.hpp"));
  EXPECT_EQ(folder_of_source(kEngine / "src/cache/remember.cpp"), "cache");
  EXPECT_EQ(folder_of_source(kEngine / "include/larkspine/mail/desktop/wire/messages.hpp"), "wire");
}

}  // namespace
