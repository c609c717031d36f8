// The StorageFailure a keychain step answers: the kind's texts for a failure
// the backend could not explain, otherwise what is wrong with the keyring
// and what the user can do about it.
#pragma once

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/credentials.hpp>

#include <string_view>

namespace larkspine::mail::desktop {

// Whether the step ran while the app starts (the remedy ends with starting
// it again) or while it runs (trying the action again).
enum class KeyringMoment { AtStart, WhileRunning };

// The database key is read and written only while the app starts; every
// other item while it runs.
[[nodiscard]] KeyringMoment keyring_moment_of(std::string_view account_name);

[[nodiscard]] MailError keyring_error(std::string_view diagnostic, KeyringState state, KeyringMoment moment);

}  // namespace larkspine::mail::desktop
