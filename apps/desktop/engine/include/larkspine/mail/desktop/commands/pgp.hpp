/*
 * Declares OpenPGP key commands that return their Result directly instead of an awaitable, so they
 * fit make_body rather than make_task_body.
 */
#pragma once

// The OpenPGP key commands.

#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>

#include <optional>
#include <string>

namespace larkspine::mail::desktop::commands {

// The peer key's fingerprint.
[[nodiscard]] Result<std::string> pgp_import_peer_key(CommandContext& context, PgpImportInput input);
// Success carries no value; the Result<void> form of make_body answers it as null.
[[nodiscard]] Result<void> pgp_verify_peer_key(CommandContext& context, PgpVerifyInput input);

struct PgpOwnFingerprintInput {
  std::string account_id;
};
// An empty optional means success with no fingerprint, not an error.
[[nodiscard]] Result<std::optional<std::string>> pgp_own_fingerprint(CommandContext& context,
                                                                     PgpOwnFingerprintInput input);

}  // namespace larkspine::mail::desktop::commands
