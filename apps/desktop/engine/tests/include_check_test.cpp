// The back end's layers, read from the #include lines of the sources:
// - the engine and custody build without the window toolkit, the webview and
//   GLib (the Secret Service backend, custody's one platform port, excepted);
// - inside the engine every folder includes only its own headers and those of
//   the folders below it, so a dependency that runs back up fails here. A
//   file's folder is read from its path (src/<folder>/... for the sources and
//   internal headers, include/larkspine/mail/desktop/<folder>/... for the
//   public ones) and an include's from its target.
// The targets' include paths already keep the shell out of the engine and the
// engine out of custody; this check covers the folders within the engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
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

// The public headers' folder and the prefix their includes carry: a public
// header's layer is the folder below it, as an internal header's is the folder
// below src/. A header directly in it (the log targets) belongs to no layer.
const fs::path kPublicRoot = kEngine / "include/larkspine/mail/desktop";
constexpr std::string_view kPublicPrefix = "larkspine/mail/desktop/";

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

// The layer an include names ("<layer>/x.hpp" or
// "larkspine/mail/desktop/<layer>/x.hpp"), or "" for a header of no layer:
// one outside the engine, custody's, or the log targets.
std::string layer_of_include(std::string_view target) {
  if (target.starts_with(kPublicPrefix)) target.remove_prefix(kPublicPrefix.size());
  const auto slash = target.find('/');
  if (slash == std::string_view::npos) return {};
  std::string first(target.substr(0, slash));
  return kMayInclude.contains(first) ? first : std::string();
}

// The layer an engine file's path names: the folder below src/ or below the
// public headers' folder; "" for a public header of no layer. A folder that is
// no layer is returned as it stands, for the check to name.
std::string layer_of_source(const fs::path& file) {
  const auto relative = file.lexically_relative(kEngine);
  if (auto part = relative.begin(); part != relative.end() && *part == "src") {
    return ++part == relative.end() ? std::string() : part->string();
  }
  const auto public_part = file.lexically_relative(kPublicRoot);
  if (public_part.empty() || *public_part.begin() == "..") return {};
  return std::distance(public_part.begin(), public_part.end()) > 1 ? public_part.begin()->string() : std::string();
}

// A public header directly in the public folder: it belongs to no layer.
bool is_public_header_of_no_layer(const fs::path& file) { return file.parent_path() == kPublicRoot; }

// Whether an engine folder including `target` breaks the order.
bool runs_upward(const std::string& folder, const std::string& target) {
  const std::string named = layer_of_include(target);
  return !named.empty() && named != folder && !kMayInclude.at(folder).contains(named);
}

// Every include of an engine folder that is not its own or below it.
std::vector<std::string> upward_includes(const std::vector<fs::path>& files) {
  std::vector<std::string> found;
  for (const auto& file : files) {
    const std::string folder = layer_of_source(file);
    // A header of no layer (the log targets) is below them all.
    if (is_public_header_of_no_layer(file)) {
      for (const auto& target : includes_of(file)) {
        if (!layer_of_include(target).empty())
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

  struct Case {
    std::string_view folder;
    std::string_view target;
    bool upward;
  };
  for (const auto& [folder, target, upward] : std::initializer_list<Case>{
           {"cache", "wire/common.hpp", true},
           {"imap_ops", "usecases/with_account.hpp", true},
           {"wire", "larkspine/mail/desktop/commands/commands.hpp", true},
           {"runtime", "larkspine/mail/desktop/state/state.hpp", true},
           {"settings", "larkspine/mail/desktop/model/account.hpp", true},
           {"usecases", "imap_ops/session.hpp", false},
           {"commands", "larkspine/mail/desktop/runtime/engine.hpp", false},
           {"cache", "cache/lookup.hpp", false},
           {"cache", "larkspine/mail/store/db.hpp", false},
           {"settings", "larkspine/mail/desktop/log_targets.hpp", false},
           {"state", "larkspine/mail/desktop/credentials.hpp", false},
       }) {
    EXPECT_EQ(runs_upward(std::string(folder), std::string(target)), upward) << folder << " includes " << target;
  }

  EXPECT_EQ(layer_of_source(kEngine / "src/cache/remember.cpp"), "cache");
  EXPECT_EQ(layer_of_source(kEngine / "src/wire/messages.hpp"), "wire");
  EXPECT_EQ(layer_of_source(kPublicRoot / "runtime/engine.hpp"), "runtime");
  EXPECT_EQ(layer_of_source(kPublicRoot / "log_targets.hpp"), "");
  // A file in a folder that is no layer is named, wherever it lies.
  EXPECT_EQ(upward_includes({kEngine / "src/misc/helper.cpp"}).size(), 1u);
  EXPECT_EQ(upward_includes({kPublicRoot / "misc/helper.hpp"}).size(), 1u);
  EXPECT_EQ(upward_includes({kEngine / "src/helper.cpp"}).size(), 1u);
}

}  // namespace
