/*
 * Loads the desktop settings from a JSON file, keeps the current values in a mutex-guarded holder
 * and writes changes back. Loading goes from text to a JSON value, then field by field into a
 * struct that starts from the defaults, and is clamped before it reaches the holder. Storing
 * clamps first, writes the file, and only then replaces the value in memory, so a failed write or
 * rename leaves the holder as it was. Names, array positions and SettingsField values all follow
 * one shared field order.
 */
#include "larkspine/mail/desktop/settings/settings.hpp"

#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/atomic_write.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace larkspine::mail::desktop {

namespace {

constexpr std::size_t kFieldCount = 6;
// The file is the app's own, a few hundred bytes; an object this large is not it.
constexpr json::ParseLimits kSettingsFileLimits{.max_object_members = 256};

// The index of a name is cast straight to SettingsField, so this order must match the enumerators:
// "message_fetch_limit" is at index 4 and must be enumerator 4. Reordering one without the other
// would assign values to the wrong fields.
constexpr std::string_view kFieldNames[kFieldCount] = {"background_sync_enabled", "sync_interval_secs",
                                                       "new_mail_notifications",  "show_account_in_notifications",
                                                       "message_fetch_limit",     "auto_lock_after_secs"};

std::expected<bool, std::string> read_bool(const nlohmann::ordered_json& value) {
  if (!value.is_boolean()) return std::unexpected(json::invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// Checks only the JSON type and whether the number can be read as the field's integer type; the
// permitted ranges are applied later by clamp_settings. On an error the field keeps its earlier
// value.
std::expected<void, std::string> assign_field(DesktopSettings& settings, SettingsField field,
                                              const nlohmann::ordered_json& value) {
  switch (field) {
    case SettingsField::BackgroundSyncEnabled: {
      auto v = read_bool(value);
      if (!v) return std::unexpected(v.error());
      settings.background_sync_enabled = *v;
      return {};
    }
    case SettingsField::SyncIntervalSecs: {
      auto v = json::read_int<std::uint64_t>(value);
      if (!v) return std::unexpected(v.error());
      settings.sync_interval_secs = *v;
      return {};
    }
    case SettingsField::NewMailNotifications: {
      auto v = read_bool(value);
      if (!v) return std::unexpected(v.error());
      settings.new_mail_notifications = *v;
      return {};
    }
    case SettingsField::ShowAccountInNotifications: {
      auto v = read_bool(value);
      if (!v) return std::unexpected(v.error());
      settings.show_account_in_notifications = *v;
      return {};
    }
    case SettingsField::MessageFetchLimit: {
      auto v = json::read_int<std::uint32_t>(value);
      if (!v) return std::unexpected(v.error());
      settings.message_fetch_limit = *v;
      return {};
    }
    case SettingsField::AutoLockAfterSecs: {
      auto v = json::read_int<std::uint64_t>(value);
      if (!v) return std::unexpected(v.error());
      settings.auto_lock_after_secs = *v;
      return {};
    }
    // An unknown key counts as success whatever its value, so it does not make the whole object
    // fail.
    case SettingsField::Ignore:
      return {};
  }
  return {};
}

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// 0 or the errno of the failing call.
int read_whole_file(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return err;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace

SettingsField settings_field_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == name) return static_cast<SettingsField>(i);
  }
  return SettingsField::Ignore;
}

// Out-of-range values move to the nearest limit instead of being rejected: a sync interval of 5
// becomes 30 and one of 9000 becomes 3600. An auto-lock of 0 is kept as a special value, while 1
// to 59 become 60.
DesktopSettings clamp_settings(DesktopSettings s) {
  s.sync_interval_secs = std::clamp<std::uint64_t>(s.sync_interval_secs, 30, 3600);
  s.message_fetch_limit = std::clamp<std::uint32_t>(s.message_fetch_limit, 10, 200);
  if (s.auto_lock_after_secs != 0)
    s.auto_lock_after_secs = std::clamp<std::uint64_t>(s.auto_lock_after_secs, 60, 86400);
  return s;
}

// Accepts an object keyed by field name or an array in field order. Fields that are absent keep
// their defaults, but one bad value in a known field fails the whole decode. The result is not
// clamped here.
std::expected<DesktopSettings, std::string> decode_settings(const nlohmann::ordered_json& value) {
  DesktopSettings settings;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const auto field = settings_field_from_name(key);
      if (auto ok = assign_field(settings, field, member); !ok) return std::unexpected(ok.error());
    }
    return settings;
  }
  if (value.is_array()) {
    if (value.size() > kFieldCount) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct DesktopSettings with 6 elements");
    }
    // A shorter array is accepted: [true, 60] sets the first two fields and leaves the other four
    // at their defaults.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto ok = assign_field(settings, static_cast<SettingsField>(i), value[i]); !ok)
        return std::unexpected(ok.error());
    }
    return settings;
  }
  return std::unexpected(json::invalid_type(value, "struct DesktopSettings"));
}

// The keys must be spelled as in kFieldNames; a key that differs would be ignored on the next load
// and its field would fall back to the default.
nlohmann::ordered_json settings_to_value(const DesktopSettings& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["background_sync_enabled"] = s.background_sync_enabled;
  out["sync_interval_secs"] = s.sync_interval_secs;
  out["new_mail_notifications"] = s.new_mail_notifications;
  out["show_account_in_notifications"] = s.show_account_in_notifications;
  out["message_fetch_limit"] = s.message_fetch_limit;
  out["auto_lock_after_secs"] = s.auto_lock_after_secs;
  return out;
}

std::string settings_to_json(const DesktopSettings& s) { return settings_to_value(s).dump(); }

SettingsHolder::SettingsHolder(std::filesystem::path path, DesktopSettings value)
    : path_(std::move(path)), value_(value) {}

DesktopSettings SettingsHolder::snapshot() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void SettingsHolder::replace(const DesktopSettings& value) {
  std::lock_guard lock(mutex_);
  value_ = value;
}

// A missing file is normal and gives the defaults. A file that exists but cannot be read is an
// error, since carrying on with defaults would let the next store replace settings that may still
// be intact.
Result<std::shared_ptr<SettingsHolder>> load_settings(const std::filesystem::path& data_dir) {
  auto path = data_dir / "settings.json";
  DesktopSettings settings;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status)) {
    std::string text;
    if (int err = read_whole_file(path, text); err != 0) {
      log::error(kSettingsLogTarget, "settings.read_failed", {{"path", path.string()}, {"error", os_error_text(err)}});
      return std::unexpected(storage_failure_error("settings.read_failed"));
    }
    // Text that does not parse or breaks the data model gives the defaults.
    if (auto parsed = json::parse_strict(text, kSettingsFileLimits)) {
      // Assigned only after a complete decode, so a file with one bad field gives all defaults,
      // not a mixture.
      if (auto decoded = decode_settings(*parsed)) settings = *decoded;
    }
  }
  // Values edited by hand are brought into range in memory; the file itself is not rewritten here.
  return std::make_shared<SettingsHolder>(std::move(path), clamp_settings(settings));
}

// Returns the values actually stored, which may differ from those requested: a fetch limit of 500
// is written, held and returned as 200.
Result<DesktopSettings> store_settings(SettingsHolder& holder, const DesktopSettings& requested) {
  const DesktopSettings clamped = clamp_settings(requested);
  auto text = json::write_pretty(settings_to_value(clamped));
  if (!text) {
    log::error(kSettingsLogTarget, "settings.serialise_failed", {{"error", text.error()}});
    return std::unexpected(storage_failure_error("settings.serialise_failed"));
  }
  const auto& path = holder.path();
  // settings.json.tmp beside it, synced, then renamed over it: a crash or a
  // full disk leaves the previous settings whole.
  auto written = write_file_atomically(path, *text);
  if (!written) {
    const AtomicWriteFailure& failure = written.error();
    switch (failure.step) {
      case AtomicWriteStep::Write:
      case AtomicWriteStep::Sync:
        log::error(kSettingsLogTarget, "settings.write_failed",
                   {{"path", temporary_path_for(path).string()}, {"error", failure.text}});
        return std::unexpected(storage_failure_error("settings.write_failed"));
      case AtomicWriteStep::Rename:
        log::error(kSettingsLogTarget, "settings.rename_failed", {{"path", path.string()}, {"error", failure.text}});
        return std::unexpected(storage_failure_error("settings.rename_failed"));
      case AtomicWriteStep::ParentMissing:
      case AtomicWriteStep::DirectorySync:
        // The new file is in place; only the folder's own sync failed.
        log::warn(kSettingsLogTarget, "settings.directory_sync_failed",
                  {{"path", path.string()}, {"error", failure.text}});
        break;
    }
  }
  // Reached only after the failures above have returned, so readers of the holder do not see
  // values whose write or rename failed.
  holder.replace(clamped);
  return clamped;
}

}  // namespace larkspine::mail::desktop
