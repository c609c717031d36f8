#include "larkspine/mail/desktop/app_handle.hpp"

#include <glib.h>

namespace larkspine::mail::desktop {

namespace {

class GlibMainThread final : public MainThread {
 public:
  // Runs at once when called on the thread that owns the default context.
  void post(std::function<void()> work) override {
    auto* boxed = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

}  // namespace

std::shared_ptr<MainThread> glib_main_thread() { return std::make_shared<GlibMainThread>(); }

AppHandle::AppHandle(AppContext context)
    : context_(std::move(context)), engine_(EnginePorts{.main_thread = glib_main_thread()}) {}

AppHandle::~AppHandle() { engine_.runtime().shutdown(); }

}  // namespace larkspine::mail::desktop
