#pragma once

// The account preamble of the server-facing commands: the stored account
// loaded by the id the frontend sent, its parsed id, and the password read
// under the account's canonical id.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <string_view>

namespace larkspine::mail::desktop {
namespace state {
struct AppState;
}

// What a password that cannot be read answers: the keychain's error as it
// is, or that error through `provider_drift_warning` (the commands whose
// failures carry the drift text).
enum class SecretFailure { AsIs, WithDriftCheck };

// Loads the account named by `account_id` (any form of the id), then reads
// its password under the canonical id. A failure to parse or load is answered
// as it is; a failure to read the password as `on_secret` says.
[[nodiscard]] Result<LoadedAccount> with_account(const state::AppState& state, std::string_view account_id,
                                                 SecretFailure on_secret = SecretFailure::AsIs);

// The account by its parsed id, with its password: loaded once for every
// step of a background pass. Every failure is answered as it is.
[[nodiscard]] Result<LoadedAccount> with_account(const state::AppState& state, const Uuid& account_id);

}  // namespace larkspine::mail::desktop
