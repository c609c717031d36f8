#pragma once

// The account lookup the OpenPGP key commands hand to the key store.

#include <larkspine/mail/desktop/pgp_engine.hpp>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

// Resolves an account id text (any form) to the stored account's id, name
// and address; fails as load_account does.
[[nodiscard]] PgpAccountResolver pgp_account_resolver(const state::AppState& state);

}  // namespace larkspine::mail::desktop
