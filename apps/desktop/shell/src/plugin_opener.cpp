// Opens http, https, mailto and tel links with the system's handler. Local
// paths and every other scheme are refused; a mailto link loses the
// parameters that would have its mail program attach a file.

#include "larkspine/mail/desktop/shell.hpp"

#include <larkspine/mail/core/log.hpp>

#include <gio/gio.h>

#include <fstream>

namespace larkspine::mail::desktop {

// Turns a requested link into a launch and reports failure as text. The requested text is checked
// first, and what url_for_opener() makes of it is what gets launched. A non-empty log path
// replaces the launch: the link is appended there as one line. OpenerPlugin brings page commands
// to this function, while the shell calls it directly for clicked links.
std::expected<void, std::string> launch_url(std::string_view requested, const std::filesystem::path& log_for_testing) {
  if (!opener_allows_url(requested)) return std::unexpected(std::string("Not allowed to open url"));
  const std::string url = url_for_opener(requested);
  if (!log_for_testing.empty()) {
    std::ofstream log(log_for_testing, std::ios::app | std::ios::binary);
    log << url << '\n';
    // Flushing here also reports a log that failed to open, since the stream is then already in a
    // failed state.
    if (!log.flush()) return std::unexpected(std::string("the opener log could not be written"));
    return {};
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // The message belongs to the GError, so it is copied before g_clear_error() frees it.
    std::string text = error != nullptr ? error->message : "the link could not be opened";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  return {};
}

namespace {

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(std::filesystem::path log_for_testing) : log_for_testing_(std::move(log_for_testing)) {}

  std::string_view name() const override { return "opener"; }

  // True means the command was answered, even by a refusal; false lets route_invocation() try the
  // next plugin.
  bool handle(AppHandle&, std::string_view command, const json::Json& args,
              std::shared_ptr<Responder> responder) override {
    if (command != "opener.open_url") return false;
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
      responder->reject_text("invalid args `url` for command `opener.open_url`: expected a text");
      return true;
    }
    auto opened = launch_url(args["url"].get<std::string>(), log_for_testing_);
    if (!opened) {
      responder->reject_text(opened.error());
      return true;
    }
    // resolve() takes JSON text, so the page receives the value null.
    responder->resolve("null");
    return true;
  }

 private:
  std::filesystem::path log_for_testing_;
};

}  // namespace

std::unique_ptr<Plugin> new_opener_plugin() { return std::make_unique<OpenerPlugin>(std::filesystem::path()); }

std::unique_ptr<Plugin> new_opener_plugin_for_testing(std::filesystem::path log) {
  return std::make_unique<OpenerPlugin>(std::move(log));
}

}  // namespace larkspine::mail::desktop
