#pragma once

// The application's fixed configuration: identity, the one window, the content
// security policy, permission sets and the embedded frontend. Built into the
// program at build time; nothing here is read from disk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {

struct EmbeddedAsset {
  std::string_view path;          // absolute, e.g. "/index.html"
  std::string_view content_type;  // without charset
  bool text = false;              // served as UTF-8
  std::span<const std::uint8_t> brotli;
};

// One script a page runs, as a CSP hash source.
struct PageScriptHash {
  std::string_view page;
  std::string_view hash;
};

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
};

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct BuildConfig {
  std::string dev_url;
  std::string frontend_dist;  // relative to the shell directory
};

// One granted set: the shell commands it allows; for the opener also the URL patterns.
struct PermissionSet {
  std::string name;
  std::vector<std::string> commands;
  std::vector<std::string> url_patterns;
};

struct PageCspHashes {
  std::string page;
  std::vector<std::string> hashes;
};

struct AppContext {
  AppIdentity identity;
  PackageInfo package;
  WindowConfig window;
  std::string content_security_policy;
  BuildConfig build;
  std::vector<std::string> icons;
  std::vector<std::string> window_permission_labels;  // windows the sets are granted to
  std::vector<PermissionSet> permissions;
  std::span<const EmbeddedAsset> assets;
  std::vector<PageCspHashes> csp_hashes;

  [[nodiscard]] const EmbeddedAsset* find_asset(std::string_view path) const;
  // True when a granted set allows the shell command.
  [[nodiscard]] bool allows_shell_command(std::string_view command) const;
};

[[nodiscard]] AppContext build_app_context();

// The decompressed bytes of an embedded asset; none when the stored form is damaged.
[[nodiscard]] std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// URL schemes the opener hands to the system: http, https, mailto and tel.
[[nodiscard]] bool opener_allows_url(std::string_view url);

// The URL as it is handed to the system's handler: a mailto link loses every
// parameter whose name, percent-decoded and in any letter case, speaks of an
// attachment or a file ("attach", "attachment", "file", "path" and the like),
// since some mail programs attach the local file such a parameter names.
// Other URLs, and the other parameters, stay as they are.
[[nodiscard]] std::string url_for_opener(std::string_view url);

}  // namespace larkspine::mail::desktop
