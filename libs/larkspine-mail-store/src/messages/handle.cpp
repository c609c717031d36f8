/*
 * Builds the messages handle, deriving its sealing key and its fingerprint key from the master key
 * under the same MessageContent domain.
 */
#include "larkspine/mail/store/handles.hpp"
#include "sql/sealing.hpp"

namespace larkspine::mail::store {

MessagesStore new_messages_store(DatabaseRef db, crypto::KeyView master_key) {
  return MessagesStore{std::move(db), detail::derive_store_key(master_key, detail::StoreDomain::MessageContent),
                       detail::derive_store_fingerprint_key(master_key, detail::StoreDomain::MessageContent)};
}

}  // namespace larkspine::mail::store
