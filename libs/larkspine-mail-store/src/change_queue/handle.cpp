/*
 * Builds the change queue's handle from a database reference and a master-key derivation under the
 * Configuration domain.
 */
#include "larkspine/mail/store/handles.hpp"
#include "sql/sealing.hpp"

namespace larkspine::mail::store {

ChangeQueueStore new_change_queue_store(DatabaseRef db, crypto::KeyView master_key) {
  return ChangeQueueStore{std::move(db), detail::derive_store_key(master_key, detail::StoreDomain::Configuration)};
}

}  // namespace larkspine::mail::store
