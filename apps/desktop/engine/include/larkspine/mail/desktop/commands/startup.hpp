#pragma once

// The start-up as the shell and the tests call it: the state built with the
// legacy account import as its accounts step, then the background sync
// started. It sits above the use cases and the background task it runs, so
// the state folder below needs neither.

#include <larkspine/mail/desktop/state/state.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail::desktop {

// import_legacy_accounts with the wire layer's reader of the legacy file.
[[nodiscard]] Result<void> import_legacy_accounts(const store::AccountsStore& accounts,
                                                  const std::filesystem::path& data_dir, std::int64_t now);

namespace state {

// open_app_state with the import of the legacy account file as its step.
[[nodiscard]] Result<std::shared_ptr<AppState>> build_app_state(const std::filesystem::path& data_dir,
                                                                std::shared_ptr<Keychain> keychain);

// The start-up hook: start_app with build_app_state, then the background
// sync started.
[[nodiscard]] std::expected<void, StartupFailure> setup_app(
    Engine& engine, std::string_view identifier, const std::optional<std::filesystem::path>& data_dir_for_testing);

}  // namespace state
}  // namespace larkspine::mail::desktop
