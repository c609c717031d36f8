#include "larkspine/mail/store/handles.hpp"
#include "sql/sealing.hpp"

namespace larkspine::mail::store {

// No statement of schema version 1 reads or writes contacts; the handle is kept
// so that the contacts keys exist only here.
ContactsStore new_contacts_store(DatabaseRef db, crypto::KeyView master_key) {
  return ContactsStore{std::move(db), detail::derive_store_key(master_key, detail::StoreDomain::Contacts),
                       detail::derive_store_fingerprint_key(master_key, detail::StoreDomain::Contacts)};
}

}  // namespace larkspine::mail::store
