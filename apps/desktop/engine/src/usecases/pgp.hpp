#pragma once

// The OpenPGP key commands' use cases, over the key store of the shared
// state, with the account lookup they hand to it.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/model/account.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>

#include <optional>
#include <string>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

// Resolves an account id text (any form) to the stored account's id, name
// and address; fails as load_account does.
[[nodiscard]] PgpAccountResolver pgp_account_resolver(const state::AppState& state);

}  // namespace larkspine::mail::desktop

// In `commands`, beside the key store's own functions of the same names.
namespace larkspine::mail::desktop::commands {

// The peer key's fingerprint.
[[nodiscard]] Result<std::string> pgp_import_peer_key(CommandContext& context, PgpImportInput input);
[[nodiscard]] Result<void> pgp_verify_peer_key(CommandContext& context, PgpVerifyInput input);
[[nodiscard]] Result<std::optional<std::string>> pgp_own_fingerprint(CommandContext& context, AccountIdInput input);

}  // namespace larkspine::mail::desktop::commands
