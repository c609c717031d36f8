#pragma once

// The app-lock commands' use cases that reach beyond the lock itself.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/credentials.hpp>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

// Arms the lock with `pin` over the passwords of every stored account (in the
// order the store lists them); the answer is the recovery code.
[[nodiscard]] Result<SecretText> arm_app_lock(state::AppState& state, const SecretText& pin);

}  // namespace larkspine::mail::desktop
