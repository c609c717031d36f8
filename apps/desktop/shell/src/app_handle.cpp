#include "larkspine/mail/desktop/app_handle.hpp"

#include <glib.h>

namespace larkspine::mail::desktop {

namespace {

class GlibMainThread final : public MainThread {
 public:
  // Runs at once on the thread that is running the main loop; from any other
  // thread the work waits for the loop. (g_main_context_invoke_full would run
  // it on the calling thread whenever it can take the context, that is while
  // no loop runs: before the window's loop starts and after it ends, while
  // the workers are being stopped; the work calls GTK and WebKit.)
  void post(std::function<void()> work) override {
    GMainContext* main = g_main_context_default();
    if (g_main_context_is_owner(main)) {
      work();
      return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, main);
    g_source_unref(source);
  }
};

}  // namespace

std::shared_ptr<MainThread> glib_main_thread() { return std::make_shared<GlibMainThread>(); }

AppHandle::AppHandle(AppContext context)
    : context_(std::move(context)), engine_(EnginePorts{.main_thread = glib_main_thread()}) {}

AppHandle::~AppHandle() { engine_.runtime().shutdown(); }

}  // namespace larkspine::mail::desktop
