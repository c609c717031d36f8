/*
 * Builds the mailbox store handle, deriving a sealing key and a separate fingerprint key from the
 * master key under the configuration domain.
 */
#include "larkspine/mail/store/handles.hpp"
#include "sql/sealing.hpp"

namespace larkspine::mail::store {

MailboxesStore new_mailboxes_store(DatabaseRef db, crypto::KeyView master_key) {
  return MailboxesStore{std::move(db), detail::derive_store_key(master_key, detail::StoreDomain::Configuration),
                        detail::derive_store_fingerprint_key(master_key, detail::StoreDomain::Configuration)};
}

}  // namespace larkspine::mail::store
