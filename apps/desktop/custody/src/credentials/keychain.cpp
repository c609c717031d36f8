/*
 * Stores, reads and deletes secrets through the keychain backend, one item per account name under
 * a fixed service name. Reading, storing and deleting one secret first pass the name through
 * keychain_entry, while orphan cleanup works from a listing of the names present. Both read
 * functions share find_text, where an empty optional means that no item exists:
 * read_account_secret turns that into an error, read_db_master_key hands it on. Failed reads and
 * stores log the backend's text and give the caller an error built from the failure's state.
 */
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/credentials.hpp>

#include "credentials/keyring_error.hpp"

#include <set>
#include <string>
#include <utility>

namespace larkspine::mail::desktop {
namespace {

MailError storage_error(std::string_view diagnostic) {
  return with_diagnostic(new_mail_error(MailErrorKind::StorageFailure), diagnostic);
}

void log_failure(std::string_view code, const std::string& text) {
  log::error(kCredentialsLogTarget, code, {{"error", text}});
}

}  // namespace

// For "a1" this gives "pgp:a1", which cannot collide with the item kept under the bare id.
// delete_orphaned_keychain_items depends on the same prefix.
std::string pgp_keychain_account(std::string_view account_id) {
  std::string name = "pgp:";
  name.append(account_id);
  return name;
}

std::shared_ptr<Keychain> Keychain::system() { return std::make_shared<Keychain>(new_secret_service_backend()); }

Result<KeychainEntry> keychain_entry(std::string_view account_name) {
  // The Secret Service carries attributes as UTF-8 strings without NUL.
  const bool refused =
      account_name.empty() || !is_valid_utf8(account_name) || account_name.find('\0') != std::string_view::npos;
  // An embedded NUL would cut the name short once it is passed on as a C string, so "a", NUL, "b"
  // would address the item of "a".
  if (refused) {
    log_failure("credentials.keyring_entry_failed", "account name refused by the keychain");
    return std::unexpected(storage_error("credentials.keyring_entry_failed"));
  }
  return KeychainEntry{std::string(kKeychainService), std::string(account_name)};
}

namespace {

// nullopt: no item. Non-UTF-8 data is a failure like any other.
std::expected<std::optional<SecretText>, KeychainFailure> find_text(const Keychain& keychain,
                                                                    const KeychainEntry& entry) {
  auto found = keychain.backend().find(entry.service, entry.account);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (!found->has_value()) {
    return std::optional<SecretText>{};
  }
  std::vector<std::uint8_t>& bytes = **found;
  // The copy is taken before the wipe, and the wipe comes before the UTF-8 check, so the backend's
  // buffer is cleared even when the text is then rejected.
  std::string text(bytes.begin(), bytes.end());
  ::larkspine::crypto::wipe(bytes);
  SecretText secret(std::move(text));
  if (!is_valid_utf8(secret.view())) {
    return std::unexpected(KeychainFailure{"stored keychain data is not UTF-8"});
  }
  return std::optional<SecretText>(std::move(secret));
}

}  // namespace

Result<SecretText> read_account_secret(const Keychain& keychain, std::string_view account_name) {
  auto entry = keychain_entry(account_name);
  if (!entry) {
    return std::unexpected(std::move(entry.error()));
  }
  auto found = find_text(keychain, *entry);
  if (!found) {
    log_failure("credentials.keyring_get_failed", found.error().text);
    return std::unexpected(
        keyring_error("credentials.keyring_get_failed", found.error().state, keyring_moment_of(account_name)));
  }
  // A missing item gets a different error kind from a failed read, because here the remedy is to
  // add the account again, not to repair the keyring.
  if (!found->has_value()) {
    return std::unexpected(with_message(
        with_diagnostic(new_mail_error(MailErrorKind::AccountConfigurationInvalid), "credentials.no_entry"),
        "No saved password for this account. Remove and re-add it."));
  }
  return std::move(**found);
}

// Success means only that the backend accepted the store; load_or_create_db_master_key therefore
// reads its key back and compares it.
Result<void> set_keychain_secret(const Keychain& keychain, std::string_view account_name, std::string_view secret) {
  auto entry = keychain_entry(account_name);
  if (!entry) {
    return std::unexpected(std::move(entry.error()));
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  auto stored = keychain.backend().store(entry->service, entry->account, bytes);
  if (!stored) {
    log_failure("credentials.keyring_set_failed", stored.error().text);
    return std::unexpected(
        keyring_error("credentials.keyring_set_failed", stored.error().state, keyring_moment_of(account_name)));
  }
  return {};
}

// Best effort: the caller learns of no failure. rollback_db_master_key calls the backend itself
// because it needs the result.
void delete_keychain_secret(const Keychain& keychain, std::string_view account_name) {
  auto entry = keychain_entry(account_name);
  if (!entry) {
    return;
  }
  (void)keychain.backend().remove(entry->service, entry->account);
}

// Returns the ids with neither item left, including those that had none. With ids "a" and "b" and
// only "a" and "pgp:a" present, a failed removal of "pgp:a" yields just "b".
Result<std::vector<std::string>> delete_orphaned_keychain_items(const Keychain& keychain,
                                                                const std::vector<std::string>& unused_account_ids) {
  // Without a listing nothing may be reported as cleared, since an absent name counts as gone
  // below.
  auto listed = keychain.backend().list_accounts(kKeychainService);
  if (!listed) {
    log::warn(kCredentialsLogTarget, "credentials.orphan_cleanup_skipped", {{"error", listed.error().text}});
    return std::unexpected(
        keyring_error("credentials.orphan_cleanup_skipped", listed.error().state, KeyringMoment::AtStart));
  }
  const std::set<std::string> present(listed->begin(), listed->end());
  std::vector<std::string> cleared;
  // An id starting with "pgp:" would name another account's PGP item. Skipped ids are not returned
  // as cleared either.
  for (const std::string& account_id : unused_account_ids) {
    // Never the database key, whatever a damaged record says.
    if (account_id.empty() || account_id == kDbMasterAccount || account_id.starts_with("pgp:")) continue;
    bool all_gone = true;
    for (const std::string& account : {account_id, pgp_keychain_account(account_id)}) {
      if (!present.contains(account)) continue;
      if (auto removed = keychain.backend().remove(kKeychainService, account); !removed) {
        log::warn(kCredentialsLogTarget, "credentials.orphan_delete_failed",
                  {{"account", account}, {"error", removed.error().text}});
        all_gone = false;
        // The id's other item is still tried after a failure.
        continue;
      }
      log::info(kCredentialsLogTarget, "credentials.orphan_deleted", {{"account", account}});
    }
    if (all_gone) cleared.push_back(account_id);
  }
  return cleared;
}

// The stored text is returned undecoded. Start-up creates a new key when the optional is empty, so
// a failed read must stay an error and never become an empty result.
Result<std::optional<SecretText>> read_db_master_key(const Keychain& keychain) {
  auto entry = keychain_entry(kDbMasterAccount);
  if (!entry) {
    return std::unexpected(std::move(entry.error()));
  }
  auto found = find_text(keychain, *entry);
  if (!found) {
    log_failure("credentials.db_master_get_failed", found.error().text);
    return std::unexpected(
        keyring_error("credentials.db_master_get_failed", found.error().state, KeyringMoment::AtStart));
  }
  return std::move(*found);
}

}  // namespace larkspine::mail::desktop
