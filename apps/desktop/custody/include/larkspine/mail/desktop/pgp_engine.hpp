// The account OpenPGP engine built from the key store and written back into
// it, and the three peer-key commands.
#pragma once

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/pgp_store.hpp>
#include <larkspine/mail/openpgp/contacts.hpp>
#include <larkspine/mail/openpgp/engine.hpp>
#include <larkspine/mail/openpgp/secure_bytes.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {

// What the engine needs of an account (the account summary's fields).
struct PgpAccountView {
  std::string id;            // hyphenated lower-case UUID text
  std::string display_name;  // as stored
  std::string email_address;
};

// A contact as the engine was built with it; what a save compares against.
// The certificate's packets are kept too: the same key may come back with new
// subkeys, user IDs or expiry, and that update must reach the file.
struct LoadedContact {
  std::string fingerprint;
  openpgp::PeerTrust trust;
  openpgp::KeySource source;
  std::uint64_t first_seen;
  openpgp::PreferEncrypt prefer_encrypt;
  openpgp::SecureBytes certificate_packets;
  bool operator==(const LoadedContact&) const = default;
};

// The identity's record as an engine was built from it.
struct StoredIdentityBlock {
  std::string fingerprint;
  std::string encrypted_secret_key;
};

// An engine and the contacts it was built from. A save writes only the
// contacts this engine changed, so two engines of one account that are saved
// one after the other both keep their changes.
struct LoadedPgpEngine {
  openpgp::AccountPgpEngine engine;
  std::map<std::string, LoadedContact> loaded_contacts;
  // Written back unchanged while the engine's identity is that key: an
  // identity never changes after its creation, and re-encrypting it would
  // need its secret keys open.
  std::optional<StoredIdentityBlock> stored_identity;
};

// Builds the account's engine; the first use creates and stores its identity.
// A stored peer whose key or address no longer loads is skipped and logged.
// The identity is installed with its secret keys still encrypted, and with an
// unlocker that opens them (unlock_pgp_identity) only when a decryption or a
// signature needs them. The engine must not outlive the key store.
[[nodiscard]] Result<LoadedPgpEngine> ensure_pgp_engine(PgpKeyStore& key_store, const PgpAccountView& account);

// The account's identity with its secret keys open: the copy the app lock
// holds since an earlier unlock, or unlocked now with the account passphrase
// and then held until the app locks, the account is removed or the process ends.
[[nodiscard]] Result<openpgp::Certificate> unlock_pgp_identity(PgpKeyStore& key_store, std::string_view account_id,
                                                               const openpgp::Certificate& identity);

// How many times a secret key was unlocked with a passphrase in this process.
[[nodiscard]] std::uint64_t pgp_key_unlocks_for_testing();

// Whether the engine holds anything its key store does not: an identity it
// was not built with, or a contact learned, changed or dropped. A use of the
// engine (reading, sending) saves it only then, so that the audit records
// only changes and the file is not rewritten for nothing.
[[nodiscard]] bool pgp_engine_changed(const LoadedPgpEngine& loaded);

// Writes the engine's identity (re-encrypted under the account passphrase)
// and its contact changes into the key store, with one audit entry.
[[nodiscard]] Result<void> save_pgp_identity(PgpKeyStore& key_store, std::string_view account_id,
                                             const LoadedPgpEngine& loaded, AuditAction action);

[[nodiscard]] Result<SecretText> require_nonblank_passphrase(SecretText passphrase);
void discard_keychain_pgp_passphrase(const Keychain& keychain, std::string_view account_id);
[[nodiscard]] Result<std::vector<PersistedPeer>> collect_persisted_peers(const openpgp::AccountPgpEngine& engine);
[[nodiscard]] Result<MailboxAddress> parse_pgp_mailbox_address(std::string_view text,
                                                               std::optional<std::string> display_name);
// The identity with every secret key encrypted under the passphrase, as one
// ASCII-armoured private-key block.
[[nodiscard]] Result<std::string> export_secret_key_block(const openpgp::Certificate& identity,
                                                          std::string_view passphrase);

// The one-line text of a key change.
[[nodiscard]] std::string key_change_text(const openpgp::KeyChangeView& change);

// Resolves an account id text to its view: parse_account_id, get_account,
// account_summary. Supplied by the command layer.
using PgpAccountResolver = std::function<Result<PgpAccountView>(std::string_view account_id)>;

struct PgpImportInput {
  std::string account_id;
  std::string address;
  std::string public_key;
};

struct PgpVerifyInput {
  std::string account_id;
  std::string address;
  std::string fingerprint;
};

// Command bodies; each asks the lock gate first.
[[nodiscard]] Result<std::string> pgp_import_peer_key(PgpKeyStore& key_store, const PgpAccountResolver& resolve,
                                                      const PgpImportInput& input);
[[nodiscard]] Result<void> pgp_verify_peer_key(PgpKeyStore& key_store, const PgpAccountResolver& resolve,
                                               const PgpVerifyInput& input);
[[nodiscard]] Result<std::optional<std::string>> pgp_own_fingerprint(PgpKeyStore& key_store,
                                                                     const PgpAccountResolver& resolve,
                                                                     std::string_view account_id);

// Unicode white space dropped, upper-cased, one "0X" removed; 1 to 128 hex digits.
[[nodiscard]] Result<std::string> normalize_fingerprint_input(std::string_view input);

}  // namespace larkspine::mail::desktop
