#pragma once

// The account preamble of the server-facing commands: the stored account,
// its id and its password.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/credentials.hpp>

#include <string>

namespace larkspine::mail::desktop {
namespace state {
struct AppState;
}

namespace commands {

struct LoadedAccount {
  AccountView account;
  Uuid id;
  SecretText secret;
};

[[nodiscard]] Result<LoadedAccount> load_with_secret(state::AppState& state, const std::string& account_id);

}  // namespace commands
}  // namespace larkspine::mail::desktop
