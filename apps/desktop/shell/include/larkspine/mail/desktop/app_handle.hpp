#pragma once

// What the platform layer holds of the running application: the fixed
// configuration and the engine, whose main-thread port is the GLib main loop.

#include <larkspine/mail/desktop/app_config.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace larkspine::mail::desktop {

class AppHandle {
 public:
  explicit AppHandle(AppContext context);
  ~AppHandle();

  [[nodiscard]] const AppContext& context() const { return context_; }
  [[nodiscard]] Engine& engine() { return engine_; }

  // Runs `work` on the main loop (GLib default context).
  void run_on_main(std::function<void()> work) { engine_.main_thread().post(std::move(work)); }

  // Test harness only: a fixed data directory instead of the user's.
  void set_data_dir_for_testing(std::filesystem::path dir) { data_dir_for_testing_ = std::move(dir); }
  [[nodiscard]] const std::optional<std::filesystem::path>& data_dir_for_testing() const {
    return data_dir_for_testing_;
  }

 private:
  AppContext context_;
  std::optional<std::filesystem::path> data_dir_for_testing_;
  Engine engine_;
};

// The GLib default main context as the engine's main thread.
[[nodiscard]] std::shared_ptr<MainThread> glib_main_thread();

}  // namespace larkspine::mail::desktop
