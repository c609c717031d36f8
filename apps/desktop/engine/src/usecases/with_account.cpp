/*
 * Joins a stored account with its keychain password into one LoadedAccount. Both overloads load
 * the account first, because the password is looked up by the id of the loaded record, and either
 * step failing ends the call with no partial result.
 */
#include "usecases/with_account.hpp"

#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/store/accounts.hpp>

namespace larkspine::mail::desktop {

Result<LoadedAccount> with_account(const state::AppState& state, std::string_view account_id, SecretFailure on_secret) {
  auto account = load_account(state, account_id);
  if (!account) return std::unexpected(std::move(account.error()));
  // load_account parsed the same text, so this cannot fail.
  const Uuid id = *parse_account_id(account_id);
  // The secret is named by the canonical id, whatever form of it was passed.
  auto secret = read_account_secret(*state.keychain, account->id);
  if (!secret) {
    // The drift text is built from the loaded account, so this choice exists only after the load
    // succeeded; load failures above never carry it.
    if (on_secret == SecretFailure::WithDriftCheck) {
      return std::unexpected(provider_drift_warning(*account, std::move(secret.error())));
    }
    return std::unexpected(std::move(secret.error()));
  }
  return LoadedAccount{std::move(*account), id, std::move(*secret)};
}

Result<LoadedAccount> with_account(const state::AppState& state, const Uuid& account_id) {
  auto record = store::get_account(state.accounts, account_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // The view supplies the id in the form the keychain lookup takes; the caller's parsed id goes
  // into the result unchanged.
  Account account = account_view(*record);
  auto secret = read_account_secret(*state.keychain, account.id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  return LoadedAccount{std::move(account), account_id, std::move(*secret)};
}

}  // namespace larkspine::mail::desktop
