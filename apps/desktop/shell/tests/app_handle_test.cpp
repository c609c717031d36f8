// The GLib main loop as the engine's main thread: work handed over from
// another thread runs on the thread of the main loop, never on the caller.

#include <larkspine/mail/desktop/app_handle.hpp>

#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace larkspine::mail::desktop {
namespace {

// Iterates the default context until `done` or a few seconds have passed.
void iterate_until(const std::atomic<bool>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
}

// No loop runs on the default context here, so any thread could take it: the
// work must still wait for the thread that iterates it (GTK and WebKit calls
// made from a worker corrupt their state).
TEST(GlibMainThread, WorkFromAWorkerWaitsForTheMainLoop) {
  const auto main_thread = glib_main_thread();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    main_thread->post([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  EXPECT_FALSE(ran) << "the work ran on the worker that posted it";
  iterate_until(ran);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// On the thread running the loop the work runs at once, inside the call: the
// main-thread commands keep their order through it.
TEST(GlibMainThread, WorkPostedInsideTheMainLoopRunsAtOnce) {
  const auto main_thread = glib_main_thread();
  bool checked = false;
  bool ran_inside = false;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Step {
    const std::shared_ptr<MainThread>& main_thread;
    bool& ran_inside;
    bool& checked;
    GMainLoop* loop;
  } step{main_thread, ran_inside, checked, loop};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* step = static_cast<Step*>(data);
        bool ran = false;
        step->main_thread->post([&ran] { ran = true; });
        step->ran_inside = ran;
        step->checked = true;
        g_main_loop_quit(step->loop);
        return G_SOURCE_REMOVE;
      },
      &step);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(ran_inside);
}

}  // namespace
}  // namespace larkspine::mail::desktop
