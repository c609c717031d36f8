/*
 * Lets one process per application id keep the window while later launches wake it and end.
 * claim() registers the id on the session bus. The first holder gets a primary object, and its
 * "activate" handler raises the windows once its main loop dispatches the message. A later launch
 * sends that activation and gets a non-primary object. If the id is invalid or registration fails,
 * the result is primary with no application behind it.
 */
#include "single_instance.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/shell.hpp>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

namespace larkspine::mail::desktop {

namespace {

// A second launch asked for the window: bring every shown window forward,
// the main ones first so that an open panel stays above them.
void on_activate(GApplication*, gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (const bool transient : {false, true}) {
    for (GList* it = windows; it != nullptr; it = it->next) {
      GtkWindow* window = GTK_WINDOW(it->data);
      // gtk_window_present would show a hidden window, so hidden ones are skipped.
      if (!gtk_widget_get_visible(GTK_WIDGET(window))) continue;
      if ((gtk_window_get_transient_for(window) != nullptr) != transient) continue;
      gtk_window_present(window);
    }
  }
  // Frees only the list cells; GTK owns the windows.
  g_list_free(windows);
  log::info(kShellLogTarget, "shell.raised_by_second_launch", {});
}

}  // namespace

std::string unique_application_id(std::string_view identifier,
                                  const std::optional<std::filesystem::path>& data_dir_for_testing) {
  std::string id(identifier);
  if (!data_dir_for_testing) return id;
  // FNV-1a of the directory's absolute form: an id element may not start with a digit.
  std::uint64_t hash = 14695981039346656037ULL;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(*data_dir_for_testing, ec);
  if (ec) dir = *data_dir_for_testing;
  // Normalising works on the text alone: /tmp/a/../b and /tmp/b hash alike, but symlinks are not
  // resolved.
  for (const char c : dir.lexically_normal().string()) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  // "d", 16 hex digits and the terminator take 18 of the 20 bytes.
  char element[20];
  std::snprintf(element, sizeof element, "d%016llx", static_cast<unsigned long long>(hash));
  return id + ".harness." + element;
}

SingleInstance SingleInstance::claim(const std::string& application_id) {
  if (!g_application_id_is_valid(application_id.c_str())) {
    log::warn(kShellLogTarget, "shell.application_id_invalid", {});
    return SingleInstance(nullptr, true);
  }
  GApplication* application = g_application_new(application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    log::warn(kShellLogTarget, "shell.single_instance_unavailable",
              {{"error", error != nullptr ? error->message : ""}});
    g_clear_error(&error);
    g_object_unref(application);
    return SingleInstance(nullptr, true);
  }
  // The returned object takes over the reference; the id stays held while the application lives.
  if (!g_application_get_is_remote(application)) return SingleInstance(application, true);
  g_application_activate(application);
  // The activation is a message on the bus; it must leave before this process does.
  if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
    (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  log::info(kShellLogTarget, "shell.already_running", {});
  return SingleInstance(application, false);
}

// Nulling the source leaves one owner to unref; primary_ is merely copied.
SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : application_(std::exchange(other.application_, nullptr)), primary_(other.primary_) {}

SingleInstance::~SingleInstance() {
  if (application_ != nullptr) g_object_unref(application_);
}

}  // namespace larkspine::mail::desktop
