// The OpenPGP commands' account lookup.

#include "usecases/pgp.hpp"

#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/state.hpp>

namespace larkspine::mail::desktop {

PgpAccountResolver pgp_account_resolver(const state::AppState& state) {
  return [&state](std::string_view account_id) -> Result<PgpAccountView> {
    auto view = load_account(state, account_id);
    if (!view) return std::unexpected(std::move(view.error()));
    return PgpAccountView{view->id, view->display_name, view->email_address};
  };
}

}  // namespace larkspine::mail::desktop
