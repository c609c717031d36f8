/*
 * Builds the accounts store handle from a database reference and a key derived for the
 * Configuration domain.
 */
#include "larkspine/mail/store/handles.hpp"
#include "sql/sealing.hpp"

namespace larkspine::mail::store {

AccountsStore new_accounts_store(DatabaseRef db, crypto::KeyView master_key) {
  return AccountsStore{std::move(db), detail::derive_store_key(master_key, detail::StoreDomain::Configuration)};
}

}  // namespace larkspine::mail::store
