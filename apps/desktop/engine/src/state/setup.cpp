/*
 * Opens one data directory and puts together the AppState the engine runs on. start_app settles
 * the path, creates the directory, has the build callback make the state, hands it to the engine
 * and then calls the started callback. open_app_state assembles in a fixed order: directory lock,
 * master key, database, accounts, secret cleanup, further stores, app lock, PGP store, settings.
 * The first error ends it, though a failed cleanup is merely logged. The directory lock moves into
 * the state and is held as long as the state lives. RunningSends is a separate mutex-guarded list
 * of sends, keyed by row.
 */
#include "larkspine/mail/desktop/state/state.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace larkspine::mail::desktop::state {

namespace {

// Creates the directory with its missing parents; the data directory itself is 0700.
std::expected<void, std::string> create_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // A directory that already exists is no error, so later starts pass through here too and have
  // the mode set again.
  std::filesystem::create_directories(dir, ec);
  // Message and number together, for example "Permission denied (os error 13)" on Linux.
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  ::chmod(dir.c_str(), 0700);
  return {};
}

// An account_add or account_remove cut short leaves the account's password
// (or its OpenPGP passphrase) in the keychain: the items of accounts this
// data folder recorded as its own and no longer holds go, and their record
// with them. Items of other data folders are not recorded here and stay.
void delete_orphaned_secrets(const Keychain& keychain, const store::AccountsStore& accounts) {
  // A failed lookup skips the cleanup for this start; it does not keep the app from opening.
  auto unused = store::keychain_items_without_account(accounts);
  if (!unused) {
    log::warn(kStateLogTarget, "setup.keychain_cleanup_skipped", {{"error", format_mail_error(unused.error())}});
    return;
  }
  if (unused->empty()) return;
  // A failure is logged there; start-up goes on either way.
  auto cleared = delete_orphaned_keychain_items(keychain, *unused);
  if (!cleared) return;
  // The record goes after its secret. A stop between the two leaves the record, so the next start
  // still knows the item and can try again.
  for (const std::string& account_id : *cleared) {
    if (auto forgotten = store::forget_keychain_items(accounts, account_id); !forgotten) {
      log::warn(kStateLogTarget, "setup.keychain_record_kept", {{"error", format_mail_error(forgotten.error())}});
    }
  }
}

}  // namespace

// Closes the descriptor held so far, then takes the other's and leaves -1 there, so its destructor
// closes nothing. Without the self check, a self-move would keep the number of a descriptor it had
// just closed.
DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the flock. The lock file stays on disk; its presence alone does
// not mean the directory is in use.
DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataDirLock> lock_data_dir(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / "instance.lock";
  const auto failed = [&](int error) {
    log::error(kStateLogTarget, "setup.data_dir_lock_failed",
               {{"path", path.string()}, {"error", std::strerror(error)}});
    return std::unexpected(storage_failure_error("state.data_dir_lock_failed"));
  };
  // A lock file rather than the directory itself: flock on network file
  // systems needs a descriptor open for writing.
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  // O_NOFOLLOW makes a symbolic link under this name fail the open, and O_CLOEXEC keeps programs
  // started later from inheriting the descriptor and holding the lock on.
  int fd = ::open(path.c_str(), kFlags, 0600);
  // On a first start the directory is missing and the open gives ENOENT; it is created and the
  // open tried once more.
  if (fd < 0 && errno == ENOENT && create_data_dir(data_dir)) fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0) return failed(errno);
  // The descriptor has an owner from here on, so the error returns below close it.
  DataDirLock lock(fd);
  int rc;
  do {
    // LOCK_NB answers EWOULDBLOCK at once when another holder exists, where a plain LOCK_EX would
    // hang the start until that holder quits.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock;
  if (errno != EWOULDBLOCK) return failed(errno);
  log::error(kStateLogTarget, "setup.data_dir_in_use", {{"path", data_dir.string()}});
  return std::unexpected(with_diagnostic(
      with_message(new_mail_error(MailErrorKind::StorageFailure),
                   "Quillpost is already open with this data folder. Use the window that is open, or quit it first."),
      "state.data_dir_in_use"));
}

// With XDG_DATA_HOME=/data and the identifier "app" the result is /data/app; with it unset or
// empty and HOME=/home/u it is /home/u/.local/share/app. No absolute path in either variable gives
// nullopt.
std::optional<std::filesystem::path> resolve_data_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The XDG rules ignore a relative value.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

Result<std::shared_ptr<AppState>> open_app_state(const std::filesystem::path& data_dir,
                                                 std::shared_ptr<Keychain> keychain,
                                                 const AfterAccountsOpened& after_accounts) {
  // Before the keychain and the database: two instances on one directory
  // would create two master keys, or replace each other's app lock.
  auto data_dir_lock = lock_data_dir(data_dir);
  if (!data_dir_lock) return std::unexpected(std::move(data_dir_lock.error()));

  auto master_key = load_or_create_db_master_key(*keychain);
  if (!master_key) return std::unexpected(master_key.error());

  // The key that opens the database is also handed to the stores built on it below, so it has to
  // be loaded first.
  auto db = store::open_database(data_dir, master_key->view());
  if (!db) return std::unexpected(db.error());

  auto state = std::make_shared<AppState>();
  // An error return after this point drops the state and the lock with it, so the directory can be
  // opened again.
  state->data_dir_lock = std::move(*data_dir_lock);
  state->keychain = keychain;
  state->accounts = store::new_accounts_store(*db, master_key->view());
  // Runs before the cleanup below, which compares recorded keychain items with the stored
  // accounts: an account this callback adds already counts as held by then.
  if (auto done = after_accounts(state->accounts, data_dir); !done) return std::unexpected(std::move(done.error()));
  delete_orphaned_secrets(*keychain, state->accounts);
  state->mailboxes = store::new_mailboxes_store(*db, master_key->view());
  state->messages = store::new_messages_store(*db, master_key->view());
  state->db = *db;
  state->outbox = store::new_outbox_store(*db, master_key->view());
  state->change_queue = store::new_change_queue_store(*db, master_key->view());
  state->contacts = store::new_contacts_store(*db, master_key->view());
  state->rules = store::new_rules_store(*db, master_key->view());

  auto applock = load_app_lock(data_dir, keychain);
  if (!applock) return std::unexpected(applock.error());
  state->applock = *applock;

  // Needs the app lock loaded just above, which it takes as an argument.
  auto pgp = load_pgp_store(data_dir, state->applock);
  if (!pgp) return std::unexpected(pgp.error());
  state->pgp = *pgp;

  auto settings = load_settings(data_dir);
  if (!settings) return std::unexpected(settings.error());
  state->settings = *settings;
  return state;
}

std::expected<void, StartupFailure> start_app(Engine& engine, std::string_view identifier,
                                              const std::optional<std::filesystem::path>& data_dir_for_testing,
                                              const BuildAppState& build, const AfterStateManaged& started) {
  std::filesystem::path data_dir;
  if (data_dir_for_testing) {
    data_dir = *data_dir_for_testing;
  } else {
    auto resolved = resolve_data_dir(identifier);
    if (!resolved) {
      std::fputs("app data dir must resolve\n", stderr);
      // Ends the process on the spot, without destructors or exit handlers. The line above is
      // already out, as stderr is unbuffered.
      std::_Exit(101);
    }
    data_dir = *resolved;
  }
  if (auto created = create_data_dir(data_dir); !created) {
    // A StartupFailure carries the technical text first and the error's general message second.
    return std::unexpected(StartupFailure{created.error(), new_mail_error(MailErrorKind::StorageFailure).message});
  }

  auto state = build(data_dir, Keychain::system());
  if (!state) {
    log::error(kStateLogTarget, "setup.failed", {{"error", state.error().diagnostic.value_or("")}});
    return std::unexpected(StartupFailure{format_mail_error(state.error()), state.error().message});
  }
  // The engine gets the state before the callback runs, so the callback can already rely on it.
  engine.manage(*state);
  started(engine);
  log::info(kStateLogTarget, "setup.ready", {{"path", data_dir.string()}});
  return {};
}

DesktopSettings settings_snapshot(const AppState& state) { return state.settings->snapshot(); }

// Removes an earlier entry for the row before adding the new one, so a row is held at most once.
// After hold(row, 1, 100) and hold(row, 2, 160), just the entry with 2 attempts and time 160
// remains.
void RunningSends::hold(const Uuid& row, std::uint32_t attempts, std::int64_t claimed_at) {
  const std::lock_guard lock(mutex_);
  std::erase_if(held_, [&](const Held& held) { return held.row == row; });
  held_.push_back(Held{row, attempts, claimed_at});
}

// Moves the claim time and keeps the attempt count; a row that is not held stays absent.
void RunningSends::claimed_again(const Uuid& row, std::int64_t claimed_at) {
  const std::lock_guard lock(mutex_);
  for (auto& held : held_) {
    if (held.row == row) held.claimed_at = claimed_at;
  }
}

// Releasing a row that is not held changes nothing.
void RunningSends::release(const Uuid& row) {
  const std::lock_guard lock(mutex_);
  std::erase_if(held_, [&](const Held& held) { return held.row == row; });
}

// The copy is made under the mutex, so the caller can walk it without locking; later holds and
// releases do not show in it.
std::vector<RunningSends::Held> RunningSends::held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace larkspine::mail::desktop::state
