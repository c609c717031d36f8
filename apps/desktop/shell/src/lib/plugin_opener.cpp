// Opens http, https, mailto and tel links with the system's handler. Local
// paths and every other scheme are refused.

#include "larkspine/mail/desktop/shell.hpp"

#include <larkspine/mail/core/log.hpp>

#include <gio/gio.h>

namespace larkspine::mail::desktop {

namespace {

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }

  bool handle(AppHandle&, std::string_view command, const json::Json& args,
              std::shared_ptr<Responder> responder) override {
    // False leaves the responder untouched, so the command can be tried elsewhere. Each later path
    // answers exactly once and returns true, even when it refuses.
    if (command != "opener.open_url") return false;
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
      responder->reject_text("invalid args `url` for command `opener.open_url`: expected a text");
      return true;
    }
    const std::string url = args["url"].get<std::string>();
    // The check comes before the launch and uses the same string, so what is opened is what was
    // checked.
    if (!opener_allows_url(url)) {
      responder->reject_text("Not allowed to open url");
      return true;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      // The message is copied before g_clear_error frees it, and a fallback text covers a failure
      // without error details.
      std::string text = error != nullptr ? error->message : "the link could not be opened";
      g_clear_error(&error);
      responder->reject_text(text);
      return true;
    }
    // Success means only that the launch was accepted, not that the page has loaded.
    responder->resolve("null");
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> new_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace larkspine::mail::desktop
