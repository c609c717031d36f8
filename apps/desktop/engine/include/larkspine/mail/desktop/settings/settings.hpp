#pragma once

// The user's six settings, their JSON forms, clamping and settings.json.

#include <larkspine/mail/core/error.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace larkspine::mail::desktop {

struct DesktopSettings {
  bool background_sync_enabled = false;
  std::uint64_t sync_interval_secs = 300;
  bool new_mail_notifications = true;
  bool show_account_in_notifications = true;
  std::uint32_t message_fetch_limit = 50;
  std::uint64_t auto_lock_after_secs = 900;

  bool operator==(const DesktopSettings&) const = default;
};

enum class SettingsField {
  BackgroundSyncEnabled,
  SyncIntervalSecs,
  NewMailNotifications,
  ShowAccountInNotifications,
  MessageFetchLimit,
  AutoLockAfterSecs,
  Ignore,  // not one of the six: the reader skips the key and its value
};

[[nodiscard]] SettingsField settings_field_from_name(std::string_view name);

[[nodiscard]] DesktopSettings clamp_settings(DesktopSettings settings);

// Decodes either JSON form (object with any subset of the keys, or an array of
// up to six values in field order). Absent values take their defaults. The
// error is the decoder's message.
[[nodiscard]] std::expected<DesktopSettings, std::string> decode_settings(const nlohmann::ordered_json& value);

// Compact JSON, the six keys in field order.
[[nodiscard]] std::string settings_to_json(const DesktopSettings& settings);
[[nodiscard]] nlohmann::ordered_json settings_to_value(const DesktopSettings& settings);

// The shared holder: the path of settings.json and the current value.
class SettingsHolder {
 public:
  SettingsHolder(std::filesystem::path path, DesktopSettings value);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] DesktopSettings snapshot() const;
  void replace(const DesktopSettings& value);

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  DesktopSettings value_;
};

// Start-up: a missing file gives the defaults, an unreadable one
// StorageFailure "settings.read_failed", an invalid one the defaults.
[[nodiscard]] Result<std::shared_ptr<SettingsHolder>> load_settings(const std::filesystem::path& data_dir);

// settings_set: clamps, writes settings.json atomically, then replaces the
// value in memory; answers the stored value.
[[nodiscard]] Result<DesktopSettings> store_settings(SettingsHolder& holder, const DesktopSettings& requested);

}  // namespace larkspine::mail::desktop
