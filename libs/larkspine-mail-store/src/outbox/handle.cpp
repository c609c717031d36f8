/*
 * Pairs the database reference with a key derived from the master key, under which outbox fields
 * are sealed.
 */
#include "larkspine/mail/store/handles.hpp"
#include "sql/sealing.hpp"

namespace larkspine::mail::store {

OutboxStore new_outbox_store(DatabaseRef db, crypto::KeyView master_key) {
  return OutboxStore{std::move(db), detail::derive_store_key(master_key, detail::StoreDomain::Drafts)};
}

}  // namespace larkspine::mail::store
