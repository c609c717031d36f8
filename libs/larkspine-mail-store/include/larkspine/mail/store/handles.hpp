// One handle per store area: the shared Database and the keys of the area's
// domain. Keys are wiped when a handle is released.
#pragma once

#include "larkspine/crypto/secret_bytes.hpp"
#include "larkspine/mail/store/db.hpp"

namespace larkspine::mail::store {

struct AccountsStore {
  DatabaseRef db;
  crypto::SecretKey domain_key;  // configuration
};

struct MailboxesStore {
  DatabaseRef db;
  crypto::SecretKey domain_key;       // configuration
  crypto::SecretKey fingerprint_key;  // configuration
};

struct MessagesStore {
  DatabaseRef db;
  crypto::SecretKey domain_key;       // message content
  crypto::SecretKey fingerprint_key;  // message content
};

struct OutboxStore {
  DatabaseRef db;
  crypto::SecretKey domain_key;  // drafts
};

struct ChangeQueueStore {
  DatabaseRef db;
  crypto::SecretKey domain_key;  // configuration
};

struct ContactsStore {
  DatabaseRef db;
  crypto::SecretKey domain_key;       // contacts
  crypto::SecretKey fingerprint_key;  // contacts
};

struct RulesStore {
  DatabaseRef db;
  crypto::SecretKey domain_key;  // configuration
};

// Each constructor derives the area's keys from the database master key
// (borrowed) and takes over the Database reference. They cannot fail.
[[nodiscard]] AccountsStore new_accounts_store(DatabaseRef db, crypto::KeyView master_key);
[[nodiscard]] MailboxesStore new_mailboxes_store(DatabaseRef db, crypto::KeyView master_key);
[[nodiscard]] MessagesStore new_messages_store(DatabaseRef db, crypto::KeyView master_key);
[[nodiscard]] OutboxStore new_outbox_store(DatabaseRef db, crypto::KeyView master_key);
[[nodiscard]] ChangeQueueStore new_change_queue_store(DatabaseRef db, crypto::KeyView master_key);
[[nodiscard]] ContactsStore new_contacts_store(DatabaseRef db, crypto::KeyView master_key);
[[nodiscard]] RulesStore new_rules_store(DatabaseRef db, crypto::KeyView master_key);

}  // namespace larkspine::mail::store
