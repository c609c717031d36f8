/*
 * Supplies the concrete parts of the engine's start. `setup_app` gives `start_app` the state
 * builder and the step that spawns background sync. The builder in turn gives `open_app_state` the
 * import of legacy accounts, so each stage receives the next as a callback.
 */
#include "larkspine/mail/desktop/commands/startup.hpp"

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/runtime/runtime.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include "wire/accounts.hpp"

#include "background_sync/background_sync.hpp"

namespace larkspine::mail::desktop {

// Calls the overload that also takes a reader, filling in `read_legacy_accounts`. `now` is in Unix
// seconds and comes from the caller, so this function reads no clock.
Result<void> import_legacy_accounts(const store::AccountsStore& accounts, const std::filesystem::path& data_dir,
                                    std::int64_t now) {
  return import_legacy_accounts(accounts, data_dir, now, read_legacy_accounts);
}

namespace state {

Result<std::shared_ptr<AppState>> build_app_state(const std::filesystem::path& data_dir,
                                                  std::shared_ptr<Keychain> keychain) {
  return open_app_state(data_dir, std::move(keychain),
                        [](const store::AccountsStore& accounts, const std::filesystem::path& dir) {
                          // The clock is read when the callback runs, not when it is handed over.
                          return import_legacy_accounts(accounts, dir, SystemClock().unix_seconds());
                        });
}

std::expected<void, StartupFailure> setup_app(Engine& engine, std::string_view identifier,
                                              const std::optional<std::filesystem::path>& data_dir_for_testing) {
  return start_app(engine, identifier, data_dir_for_testing, build_app_state, [](Engine& managing) {
    // The background task finds the state through the engine; it runs
    // detached for the life of the process.
    background_sync::spawn_background_sync(managing);
  });
}

}  // namespace state
}  // namespace larkspine::mail::desktop
