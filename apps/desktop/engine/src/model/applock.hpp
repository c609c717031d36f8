#pragma once

// The inputs of the app-lock commands.

#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/credentials.hpp>

namespace larkspine::mail::desktop {

struct ApplockArmInput {
  SecretText pin;
};

struct ApplockUnlockInput {
  UnlockFactor factor = UnlockFactor::Pin;
  SecretText secret;
};

}  // namespace larkspine::mail::desktop
