// The OpenPGP key commands and their account lookup.

#include "usecases/pgp.hpp"

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/state/state.hpp>

namespace larkspine::mail::desktop {

PgpAccountResolver pgp_account_resolver(const state::AppState& state) {
  // The state is captured by reference, so a resolver must not outlive it. The account is looked
  // up at each call, not when the resolver is made.
  return [&state](std::string_view account_id) -> Result<PgpAccountView> {
    auto view = load_account(state, account_id);
    if (!view) return std::unexpected(std::move(view.error()));
    return PgpAccountView{view->id, view->display_name, view->email_address};
  };
}

}  // namespace larkspine::mail::desktop

namespace larkspine::mail::desktop::commands {

Result<std::string> pgp_import_peer_key(CommandContext& context, PgpImportInput input) {
  // The qualifier names the key store's function outright, since this wrapper has the same name in
  // the inner namespace. The resolver is a temporary made for this one call.
  return desktop::pgp_import_peer_key(*context.state.pgp, pgp_account_resolver(context.state), input);
}

Result<void> pgp_verify_peer_key(CommandContext& context, PgpVerifyInput input) {
  return desktop::pgp_verify_peer_key(*context.state.pgp, pgp_account_resolver(context.state), input);
}

Result<std::optional<std::string>> pgp_own_fingerprint(CommandContext& context, AccountIdInput input) {
  // Three outcomes pass through unchanged: an error, a success without a fingerprint, and a
  // fingerprint.
  return desktop::pgp_own_fingerprint(*context.state.pgp, pgp_account_resolver(context.state), input.account_id);
}

}  // namespace larkspine::mail::desktop::commands
