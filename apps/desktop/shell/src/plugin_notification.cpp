// Desktop notifications through the freedesktop Notifications service on the
// session bus. Without a server the call fails; that is logged, never fatal.

#include "larkspine/mail/desktop/shell.hpp"

#include <larkspine/mail/core/log.hpp>

#include <gio/gio.h>

namespace larkspine::mail::desktop {

namespace {

// Receives the result of the Notify call. The reply only matters as a sign of success, so it is
// released unread; otherwise the error is logged and freed.
void on_notify_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  log::warn(kShellLogTarget, "notification.post_failed", {{"error", error != nullptr ? error->message : ""}});
  g_clear_error(&error);
}

// Must run on the main loop, where the call's completion is dispatched.
void post_notification(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  // This call blocks until the bus is connected and returns a reference that must be released.
  // With no session bus the notification is dropped after a log line.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    log::warn(kShellLogTarget, "notification.no_session_bus", {{"error", error != nullptr ? error->message : ""}});
    g_clear_error(&error);
    return;
  }
  // Both arrays stay empty but still need their types, since GVariant can't infer the type of an
  // empty array. g_variant_new() consumes the builders, so neither is cleared here.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Sent without waiting, so a slow notification server can't stall the window; after 5000 ms
  // without a reply, on_notify_done() gets a timeout error.
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Quillpost", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_notify_done, nullptr);
  // Releasing the connection right away is fine, because the pending call holds its own reference.
  g_object_unref(bus);
}

// Lets other threads notify: the work is posted to the main thread, and the strings are moved into
// the job because it runs after notify() has returned.
class MainLoopNotifier final : public Notifier {
 public:
  explicit MainLoopNotifier(std::shared_ptr<MainThread> main_thread) : main_thread_(std::move(main_thread)) {}
  void notify(std::string title, std::string body) override {
    main_thread_->post([title = std::move(title), body = std::move(body)] { post_notification(title, body); });
  }

 private:
  std::shared_ptr<MainThread> main_thread_;
};

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  // Installs the notifier on the engine, so notifications raised there and those asked for by the
  // page take the same way out.
  void attach(AppHandle& app, void*) override { app.engine().set_notifier(new_desktop_notifier(glib_main_thread())); }

  bool handle(AppHandle& app, std::string_view command, const json::Json& args,
              std::shared_ptr<Responder> responder) override {
    if (command != "notification.notify") return false;
    // A missing or non-string title or body becomes empty text instead of an error.
    const auto text = [&](const char* key) {
      return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                             : std::string();
    };
    app.engine().notify(text("title"), text("body"));
    // Resolved without waiting for the bus, so the page isn't told whether the notification was
    // shown.
    responder->resolve("null");
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> new_notification_plugin() { return std::make_unique<NotificationPlugin>(); }

std::shared_ptr<Notifier> new_desktop_notifier(std::shared_ptr<MainThread> main_thread) {
  return std::make_shared<MainLoopNotifier>(std::move(main_thread));
}

}  // namespace larkspine::mail::desktop
