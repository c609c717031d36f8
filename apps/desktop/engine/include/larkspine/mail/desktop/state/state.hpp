#pragma once

// The state shared by every command and the background task, and the start-up
// hook that builds it.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include <larkspine/mail/desktop/pgp_store.hpp>
#include <larkspine/mail/desktop/settings/settings.hpp>
#include <larkspine/mail/store/db.hpp>
#include <larkspine/mail/store/handles.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkspine::mail::desktop::state {

// The exclusive hold of one process on a data directory: an flock on its
// instance.lock, released when the holder goes (or the process ends).
class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(int fd) noexcept : fd_(fd) {}
  DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

  [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the data directory for this process. Another holder (a second
// instance, or a harness on the same directory) gives StorageFailure
// "state.data_dir_in_use"; nothing in the directory is read or changed.
[[nodiscard]] Result<DataDirLock> lock_data_dir(const std::filesystem::path& data_dir);

// The outbox rows claimed by sends running in this process (direct sends and
// drains), each with its claim's attempt count. Only this process sends from
// the data directory it holds, so a row listed here is never one that an
// earlier run left hanging, however long ago its claim was written.
class RunningSends {
 public:
  struct Held {
    Uuid row;
    std::uint32_t attempts = 0;
    std::int64_t claimed_at = 0;  // the last claim time written, on the caller's clock
  };
  void hold(const Uuid& row, std::uint32_t attempts, std::int64_t claimed_at);
  void release(const Uuid& row);
  void claimed_again(const Uuid& row, std::int64_t claimed_at);
  [[nodiscard]] std::vector<Held> held() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Held> held_;
};

struct AppState {
  // First, so that it is released only after every handle below has closed.
  DataDirLock data_dir_lock;
  store::AccountsStore accounts;
  store::MailboxesStore mailboxes;
  store::MessagesStore messages;
  store::DatabaseRef db;
  store::OutboxStore outbox;
  store::ChangeQueueStore change_queue;
  store::ContactsStore contacts;
  store::RulesStore rules;
  std::shared_ptr<PgpKeyStore> pgp;
  std::shared_ptr<AppLockHolder> applock;
  std::shared_ptr<SettingsHolder> settings;
  // The keychain the state was built with (account passwords, OpenPGP passphrases).
  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<RunningSends> running_sends = std::make_shared<RunningSends>();
};

// $XDG_DATA_HOME (default ~/.local/share) + "/" + the bundle identifier; none
// when neither XDG_DATA_HOME nor HOME is usable.
[[nodiscard]] std::optional<std::filesystem::path> resolve_data_dir(std::string_view identifier);

// The start-up step that runs once the accounts handle exists and before the
// other handles are made; its failure ends start-up.
using AfterAccountsOpened =
    std::function<Result<void>(const store::AccountsStore& accounts, const std::filesystem::path& data_dir)>;

// Steps 2 to 7 of start-up, after taking the data directory (lock_data_dir):
// master key, database, handles (with `after_accounts` right after the
// accounts handle), app lock, key store and settings. Any failure ends
// start-up.
[[nodiscard]] Result<std::shared_ptr<AppState>> open_app_state(const std::filesystem::path& data_dir,
                                                               std::shared_ptr<Keychain> keychain,
                                                               const AfterAccountsOpened& after_accounts);

// How the start-up hook builds the state, and what it starts once the engine
// holds it.
using BuildAppState =
    std::function<Result<std::shared_ptr<AppState>>(const std::filesystem::path&, std::shared_ptr<Keychain>)>;
using AfterStateManaged = std::function<void(Engine&)>;

// The start-up hook's steps: resolves the data directory of `identifier` (or
// takes the test harness's), builds the state with `build` and the user's
// keychain, hands it to the engine and runs `started`.
[[nodiscard]] std::expected<void, StartupFailure> start_app(
    Engine& engine, std::string_view identifier, const std::optional<std::filesystem::path>& data_dir_for_testing,
    const BuildAppState& build, const AfterStateManaged& started);

// A copy of the current settings, taken under the settings mutex.
[[nodiscard]] DesktopSettings settings_snapshot(const AppState& state);

}  // namespace larkspine::mail::desktop::state
