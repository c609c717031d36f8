#pragma once

// One running application per data directory: a GApplication with a unique
// id on the session bus. A second launch hands an activation to the first,
// which raises its window, and ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GApplication GApplication;

namespace larkspine::mail::desktop {

// The application's id; the test harness's is made from its data directory,
// so harnesses on different directories run side by side.
[[nodiscard]] std::string unique_application_id(std::string_view identifier,
                                                const std::optional<std::filesystem::path>& data_dir_for_testing);

class SingleInstance {
 public:
  // Registers `application_id` on the session bus. When another process
  // holds it, asks that one to raise its window. Without a session bus the
  // process runs on its own; the data-directory lock still refuses a second
  // holder.
  [[nodiscard]] static SingleInstance claim(const std::string& application_id);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // False when another instance was asked to show itself: this one ends.
  [[nodiscard]] bool primary() const noexcept { return primary_; }

 private:
  SingleInstance(GApplication* application, bool primary) : application_(application), primary_(primary) {}
  GApplication* application_ = nullptr;
  bool primary_ = true;
};

}  // namespace larkspine::mail::desktop
