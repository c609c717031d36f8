/*
 * Starts the desktop application and runs it until the shell ends. run_with_options first
 * restricts access to process memory and starts logging, then fills a ShellBuilder with plugins, a
 * setup hook and the command handler. The configuration is built on a separate thread and moved
 * into the builder's run. Start-up failures print a message and end the process with status 101.
 */
#include "larkspine/mail/desktop/entry.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/commands/commands.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>

#include <pthread.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace larkspine::mail::desktop {

namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

// _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit flush
// first.
[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(101);
}

// Carries the build function to the thread and the finished context back.
struct ConfigJob {
  std::function<AppContext()> build;
  std::optional<AppContext> context;
};

void* build_config_thread(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    // An empty function selects the normal configuration; a test can supply its own.
    job->context = job->build ? job->build() : build_app_context();
  } catch (const std::exception& e) {
    // An exception must not leave a pthread start routine, so it is reported and the process ends
    // here.
    std::fprintf(stderr, "the generated configuration failed during creation: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack.
AppContext build_context_on_big_stack(std::function<AppContext()> build) {
  ConfigJob job;
  job.build = std::move(build);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack");
  // job lives on this stack frame and the thread writes to it, so the join must come before
  // context is read or the function returns.
  pthread_join(thread, nullptr);
  // context is set at this point, because a build that throws a std::exception has already ended
  // the process.
  return std::move(*job.context);
}

}  // namespace

void add_default_plugins(ShellBuilder& builder) {
  builder.plugin(new_dialog_plugin()).plugin(new_notification_plugin()).plugin(new_opener_plugin());
}

void run() { run_with_options(RunOptions{}); }

void run_with_options(const RunOptions& options) {
  // Before anything secret is read: no core file or memory image of this
  // process is written, and other processes of the user may not trace it.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  log::init_from_env();

  ShellBuilder builder;
  const bool test_dialogs = !options.dialog_answers_for_testing.empty();
  const bool test_opener = !options.shell.opener_log_for_testing.empty();
  if (!test_dialogs && !test_opener) {
    add_default_plugins(builder);
  } else {
    // Keeps the order of the default plugins and swaps only those under test.
    builder
        .plugin(test_dialogs ? new_dialog_plugin_for_testing(options.dialog_answers_for_testing) : new_dialog_plugin())
        .plugin(new_notification_plugin())
        .plugin(test_opener ? new_opener_plugin_for_testing(options.shell.opener_log_for_testing)
                            : new_opener_plugin());
  }
  // The hooks are copied into the closure. before_setup runs before any state is set up,
  // after_setup only once setup succeeded and a state is present.
  builder.setup(
      [after_setup = options.after_setup_for_testing, before_setup = options.before_setup_for_testing](AppHandle& app) {
        if (before_setup) before_setup(app.engine());
        auto ready = state::setup_app(app.engine(), app.context().identity.identifier, app.data_dir_for_testing());
        if (ready && after_setup) {
          if (auto state = app.engine().state()) after_setup(*state);
        }
        return ready;
      });
  builder.invoke_handler([](AppHandle& app, Invocation invocation) {
    return commands::dispatch_command(app.engine(), std::move(invocation));
  });
  builder.options(options.shell);
  if (!options.data_dir_for_testing.empty()) builder.data_dir_for_testing(options.data_dir_for_testing);

  AppContext context = build_context_on_big_stack(options.build_context_for_testing);
  if (auto ran = builder.run(std::move(context)); !ran) {
    log::error(kShellLogTarget, "shell.failed", {{"error", ran.error()}});
    stop("error while running Larkspine Mail");
  }
}

}  // namespace larkspine::mail::desktop
