// The engine's floor for the reader benchmark: WebKitGTK alone loading an
// HTML document with webkit_web_view_load_html, timed from the call until the
// load has finished, the body has been laid out (reading its height forces
// the layout) and one animation frame has run since. The window has the
// size of the application's window, and the view the settings the
// application gives its own.
//
// Usage: bench_webkit_reference <html file> <runs>
// Prints one line per run: the milliseconds. Needs DISPLAY.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  std::string html;
  Clock::time_point start;
  double elapsed_ms = -1;
  bool measuring = false;
};

constexpr const char* kLaidOutAndFramed =
    "const height = document.body ? document.body.getBoundingClientRect().height : 0;"
    "await new Promise((resolve) => requestAnimationFrame(resolve));"
    "return height;";

void on_framed(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  run->elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - run->start).count();
  if (error != nullptr) {
    std::fprintf(stderr, "script failed: %s\n", error->message);
    g_error_free(error);
    run->elapsed_ms = -1;
  } else if (jsc_value_to_double(value) <= 0) {
    std::fprintf(stderr, "the body has no height\n");
    run->elapsed_ms = -1;
  }
  if (value != nullptr) g_object_unref(value);
  g_main_loop_quit(run->loop);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (!run->measuring) {
    g_main_loop_quit(run->loop);
    return;
  }
  webkit_web_view_call_async_javascript_function(view, kLaidOutAndFramed, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_framed, run);
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <html file> <runs>\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  Run run;
  run.html = read_file(argv[1]);
  const int runs = std::atoi(argv[2]);
  if (run.html.empty() || runs <= 0) {
    std::fprintf(stderr, "nothing to load\n");
    return 2;
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  run.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  gtk_widget_show_all(window);
  g_signal_connect(run.view, "load-changed", G_CALLBACK(on_load_changed), &run);
  run.loop = g_main_loop_new(nullptr, FALSE);

  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    // An empty page between runs, so each run starts from the same state.
    run.measuring = false;
    webkit_web_view_load_html(run.view, "<!doctype html><html><body></body></html>", "about:blank");
    g_main_loop_run(run.loop);
    run.measuring = true;
    run.start = Clock::now();
    webkit_web_view_load_html(run.view, run.html.c_str(), "about:blank");
    g_main_loop_run(run.loop);
    if (run.elapsed_ms < 0) ++failed;
    std::printf("%.3f\n", run.elapsed_ms);
    std::fflush(stdout);
  }
  g_main_loop_unref(run.loop);
  gtk_widget_destroy(window);
  g_object_unref(settings);
  return failed == 0 ? 0 : 1;
}
