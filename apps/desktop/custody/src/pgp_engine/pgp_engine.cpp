/*
 * Builds an account's in-memory OpenPGP engine from its stored record, creates that record on
 * first use, and writes later changes back. The import, verify and own-fingerprint commands enter
 * through command_engine, which refuses while the app is locked, resolves the account and calls
 * ensure_pgp_engine. A command that alters contacts then passes the engine to save_pgp_identity,
 * which compares them with the snapshots taken at load and commits only the differences. Secret
 * keys are opened on demand through the engine's unlock_identity callback, and opened ones are
 * shared through the app lock's state.
 */
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>

#include <atomic>
#include <limits>

namespace larkspine::mail::desktop {
namespace {

// Counts the unlocks handed to the OpenPGP library, failed ones included; a key found in
// open_identities does not count. Relaxed order is enough because no other data is published
// through it.
std::atomic<std::uint64_t> g_key_unlocks{0};

// The account passphrase: this prefix and a fresh UUID v4, 50 characters.
constexpr std::string_view kPassphrasePrefix = "larkspine-pgp-";
// A UUID's text form has 36 characters, so 14 + 36 gives the 50 stated above.
static_assert(kPassphrasePrefix.size() == 14);

// Leaves the kind's general message in place, so the text reaches only the diagnostic.
MailError failure(MailErrorKind kind, std::string_view diagnostic) {
  return with_diagnostic(new_mail_error(kind), diagnostic);
}

// A refusal of what the person typed into the keys dialog: the dialog shows
// the message, so it says what was wrong instead of the kind's general text.
MailError refusal(MailErrorKind kind, std::string_view text) { return with_message(failure(kind, text), text); }

// Borrows the text without copying it, so the string must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The file holds a signed time and the engine an unsigned one. Without the clamp, a stored -5
// would become 18446744073709551611, a first sighting in the far future; here it becomes 0.
std::uint64_t first_seen_from_file(std::int64_t seconds) {
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}
// Values above 9223372036854775807 are held at that limit. A plain cast would turn them negative,
// and first_seen_from_file would then read them back as 0.
std::int64_t first_seen_to_file(std::uint64_t seconds) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(seconds > max ? max : seconds);
}

// Must take in the same fields that same_as_loaded compares: a contact field missing from either
// one could change without ever being saved.
LoadedContact snapshot_of(const openpgp::ContactKey& contact) {
  return LoadedContact{contact.fingerprint, contact.trust,          contact.source,
                       contact.first_seen,  contact.prefer_encrypt, contact.certificate.packets()};
}

// The packets are compared as well as the fingerprint, because a fingerprint covers only the
// primary key: a new subkey, user ID or signature leaves it the same.
bool same_as_loaded(const LoadedContact& loaded, const openpgp::ContactKey& contact) {
  return loaded.fingerprint == contact.fingerprint && loaded.trust == contact.trust &&
         loaded.source == contact.source && loaded.first_seen == contact.first_seen &&
         loaded.prefer_encrypt == contact.prefer_encrypt && loaded.certificate_packets == contact.certificate.packets();
}

// A display name of nothing but white space counts as none. Any other is passed on as it stands,
// with its outer spaces.
Result<MailboxAddress> identity_address(const PgpAccountView& account) {
  std::optional<std::string> display;
  if (!trim_white_space(account.display_name).empty()) display = account.display_name;
  return parse_pgp_mailbox_address(account.email_address, std::move(display));
}

// Built in one buffer of its final size, so that no unwiped part of it is
// left behind in a temporary.
SecretText new_account_passphrase() {
  SecretText uuid(new_uuid_v4().to_string());
  std::string text;
  text.reserve(kPassphrasePrefix.size() + uuid.view().size());
  text.append(kPassphrasePrefix);
  text.append(uuid.view());
  return SecretText(std::move(text));
}

// The first use of an account: key, passphrase, record and audit entry.
Result<void> create_identity(PgpKeyStore& key_store, const PgpAccountView& account) {
  // Checked before anything is generated or stored, so a malformed account address leaves no
  // passphrase behind.
  auto address = identity_address(account);
  if (!address) return std::unexpected(std::move(address.error()));
  LoadedPgpEngine fresh;
  if (auto generated = openpgp::generate_account_key(fresh.engine, std::move(*address)); !generated) {
    return std::unexpected(std::move(generated.error()));
  }
  // The passphrase has to be stored before the save below, because save_pgp_identity does not get
  // it as an argument: it reads it back from storage to encrypt the new key.
  const SecretText passphrase = new_account_passphrase();
  AppLockHolder& lock = *key_store.applock();
  auto sealed = store_sealed_pgp_passphrase(lock, account.id, passphrase.view());
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // False is not a failure: the passphrase was not stored sealed, so it goes into the keychain
  // instead.
  if (!*sealed) {
    if (auto stored = set_keychain_secret(lock.keychain(), pgp_keychain_account(account.id), passphrase.view());
        !stored) {
      return stored;
    }
  }
  // The engine has no stored block yet, which makes the save encrypt the key, and IdentityCreated
  // is the one action under which the save may add a missing account record.
  if (auto saved = save_pgp_identity(key_store, account.id, fresh, AuditAction::IdentityCreated); !saved) {
    // With no record saved, a passphrase in the keychain would have no key to open.
    discard_keychain_pgp_passphrase(lock.keychain(), account.id);
    return saved;
  }
  return {};
}

// Names the peer by its place in the account's record, never by its
// address or key.
void log_skipped_peer(std::string_view account_id, std::size_t position, const MailError& error) {
  log::warn(kPgpStoreLogTarget, "pgp.peer_key_skipped",
            {{"account", std::string(account_id)},
             {"peer", std::to_string(position)},
             {"error", error.diagnostic.value_or(std::string(kind_name(error.code)))}});
}

// The variant's own name, as the key-change text spells it (not the pgp.json name).
std::string_view key_source_variant_name(openpgp::KeySource source) {
  switch (source) {
    case openpgp::KeySource::ManuallyVerified:
      return "ManuallyVerified";
    case openpgp::KeySource::PreviouslyVerified:
      return "PreviouslyVerified";
    case openpgp::KeySource::LarkspineIdentity:
      return "LarkspineIdentity";
    case openpgp::KeySource::Autocrypt:
      return "Autocrypt";
    case openpgp::KeySource::Wkd:
      return "Wkd";
    case openpgp::KeySource::ManualImport:
      return "ManualImport";
  }
  // Reached only by a value outside the enum's list; the switch has no default, so a compiler can
  // warn when a new source is not handled.
  return "ManualImport";
}

// Forms one half of the key-change text that an import writes to the log. It carries the full
// fingerprint but no mail address.
std::string key_record_text(const openpgp::KeyRecord& record) {
  return "KeyRecord { fingerprint: \"" + record.fingerprint +
         "\", source: " + std::string(key_source_variant_name(record.source)) +
         ", trust: " + std::string(openpgp::peer_trust_name(record.trust)) +
         ", first_seen: " + std::to_string(record.first_seen) + " }";
}

// Fills view before the engine is built, because the callers need the resolved account's id again
// for the save. The lock is tested first, so a locked app does not even resolve the account.
Result<LoadedPgpEngine> command_engine(PgpKeyStore& key_store, const PgpAccountResolver& resolve,
                                       std::string_view account_id, PgpAccountView& view) {
  if (!is_unlocked(*key_store.applock())) return std::unexpected(app_locked_error());
  auto resolved = resolve(account_id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  view = std::move(*resolved);
  return ensure_pgp_engine(key_store, view);
}

}  // namespace

// The account's own address, the typed peer addresses and the stored ones all pass through here
// when an engine is built or searched, so different spellings of one address lead to the same
// contact key.
Result<MailboxAddress> parse_pgp_mailbox_address(std::string_view text, std::optional<std::string> display_name) {
  auto normalised = normalize_mailbox_address(text);
  if (!normalised) {
    return std::unexpected(failure(MailErrorKind::AccountConfigurationInvalid, "pgp.invalid_mailbox_address"));
  }
  return new_mailbox_address(std::move(display_name), std::move(normalised->local_part), std::move(normalised->domain));
}

// Stands before both uses of a stored passphrase, unlocking and encrypting. White space is trimmed
// only for the test: " x " passes and is returned with its spaces, while "   " is refused.
Result<SecretText> require_nonblank_passphrase(SecretText passphrase) {
  if (trim_white_space(passphrase.view()).empty()) {
    passphrase = SecretText();
    return std::unexpected(
        failure(MailErrorKind::PolicyViolation, "empty passphrase rejected: secret key export must be protected"));
  }
  return passphrase;
}

// Reports nothing back, so create_identity still returns the error of the save that failed.
void discard_keychain_pgp_passphrase(const Keychain& keychain, std::string_view account_id) {
  delete_keychain_secret(keychain, pgp_keychain_account(account_id));
}

// One contact that can't be encoded fails the whole collection. Leaving it out would hide a
// changed contact from the save that is meant to write it.
Result<std::vector<PersistedPeer>> collect_persisted_peers(const openpgp::AccountPgpEngine& engine) {
  std::vector<PersistedPeer> peers;
  peers.reserve(engine.contacts.size());
  for (const auto& [address_key, contact] : engine.contacts) {
    auto armoured = openpgp::serialize_certificate(contact.certificate, false, true);
    if (!armoured) return std::unexpected(failure(MailErrorKind::Internal, "armor encoding failed"));
    std::string text(armoured->begin(), armoured->end());
    // The text goes into a JSON file that load_pgp_store refuses if it is not valid UTF-8, so a
    // bad block is stopped before it gets there.
    if (!is_valid_utf8(text)) return std::unexpected(failure(MailErrorKind::Internal, "armor output was not UTF-8"));
    peers.push_back(PersistedPeer{address_key, std::move(text), contact.trust, contact.source,
                                  first_seen_to_file(contact.first_seen), contact.prefer_encrypt});
  }
  return peers;
}

// Each call builds a separate engine from the record, so changes made to one are lost unless
// save_pgp_identity is called with it. The first has_account test spares accounts that already
// exist the creation lock.
Result<LoadedPgpEngine> ensure_pgp_engine(PgpKeyStore& key_store, const PgpAccountView& account) {
  if (!is_unlocked(*key_store.applock())) return std::unexpected(app_locked_error());
  if (!key_store.has_account(account.id)) {
    // Re-checked under the account's creation lock: two first uses create one identity.
    std::lock_guard creation(key_store.creation_lock(account.id));
    if (!key_store.has_account(account.id)) {
      if (auto created = create_identity(key_store, account); !created) {
        return std::unexpected(std::move(created.error()));
      }
    }
  }
  // A copy, so the key block can be moved out of it below and a concurrent save can't alter it
  // halfway. It is empty if the account was removed after the test above.
  auto record = key_store.clone_pgp_account(account.id);
  if (!record) return std::unexpected(failure(MailErrorKind::StorageFailure, "pgp.account_missing_after_ensure"));

  auto certificate = openpgp::import_private_key(as_bytes(record->encrypted_secret_key));
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  auto address = identity_address(account);
  if (!address) return std::unexpected(std::move(address.error()));

  LoadedPgpEngine loaded;
  // Takes the fingerprint before the certificate is moved away in the next statement. The
  // encrypted block is kept so that a save with an unchanged identity can write it back without
  // the passphrase.
  loaded.stored_identity = StoredIdentityBlock{certificate->fingerprint(), std::move(record->encrypted_secret_key)};
  openpgp::set_engine_identity(loaded.engine, std::move(*certificate), std::move(*address));
  // The store is captured by reference, so the engine must not call this after the store is gone.
  loaded.engine.unlock_identity = [&key_store, account_id = account.id](const openpgp::Certificate& identity) {
    return unlock_pgp_identity(key_store, account_id, identity);
  };
  loaded.engine.prefer_encrypt = openpgp::PreferEncrypt::Mutual;
  // A peer whose stored key or address no longer loads is left out of this
  // engine (and stays in the file as it is), so the account's other keys and
  // its own identity still work.
  for (std::size_t position = 0; position < record->peers.size(); ++position) {
    const PersistedPeer& peer = record->peers[position];
    auto peer_certificate = openpgp::import_certificate(as_bytes(peer.public_key));
    if (!peer_certificate) {
      log_skipped_peer(account.id, position, peer_certificate.error());
      continue;
    }
    auto peer_address = parse_pgp_mailbox_address(peer.address, std::nullopt);
    if (!peer_address) {
      log_skipped_peer(account.id, position, peer_address.error());
      continue;
    }
    // Restores the stored trust and source directly; going through observe_contact_key would treat
    // the load as a new sighting of the key.
    openpgp::insert_contact_key(loaded.engine, *peer_address, *peer_certificate, peer.trust, peer.source,
                                first_seen_from_file(peer.first_seen), peer.prefer_encrypt);
  }
  // Taken from the finished engine, not from the record, so a skipped peer has no snapshot. With
  // three stored peers and one unreadable, there are two contacts and two snapshots; the save then
  // finds nothing removed, and the third peer stays in the file.
  for (const auto& [address_key, contact] : loaded.engine.contacts) {
    loaded.loaded_contacts.emplace(address_key, snapshot_of(contact));
  }
  return loaded;
}

// Returns the opened certificate from the app lock's state if it is there, and otherwise opens it
// with the stored passphrase and tries to leave it there for the next call.
Result<openpgp::Certificate> unlock_pgp_identity(PgpKeyStore& key_store, std::string_view account_id,
                                                 const openpgp::Certificate& identity) {
  AppLockHolder& holder = *key_store.applock();
  std::uint64_t drops_seen = 0;
  std::optional<openpgp::Certificate> held;
  holder.with_state([&](AppLockState& state) {
    // Read in the same locked step as the lookup, so that a drop at any later moment shows up as a
    // different number.
    drops_seen = state.open_identity_drops;
    const auto found = state.open_identities.find(account_id);
    // The fingerprint is compared too, because the account's identity may have been replaced since
    // this entry was kept under the same id.
    if (found != state.open_identities.end() && found->second.fingerprint() == identity.fingerprint()) {
      held.emplace(found->second);
    }
  });
  if (held) return std::move(*held);

  // Reading the passphrase and unlocking happen outside with_state, so the slow key derivation
  // does not hold up other users of the state. Two threads may therefore both unlock the same key;
  // the later result replaces the earlier one.
  auto passphrase = read_sealed_pgp_passphrase(holder, account_id);
  if (!passphrase) return std::unexpected(std::move(passphrase.error()));
  auto nonblank = require_nonblank_passphrase(std::move(*passphrase));
  if (!nonblank) return std::unexpected(std::move(nonblank.error()));
  g_key_unlocks.fetch_add(1, std::memory_order_relaxed);
  auto unlocked = openpgp::unlock_secret_keys(identity, nonblank->bytes());
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  // Not kept when the app locked or the account went while it was unlocked.
  holder.with_state([&](AppLockState& state) {
    // If the count was 4 at the lookup and is 5 now, the caller still gets its certificate, but
    // the map stays without it. Otherwise an opened key would outlast the lock that was meant to
    // drop it.
    if (state.open_identity_drops == drops_seen)
      state.open_identities.insert_or_assign(std::string(account_id), *unlocked);
  });
  return unlocked;
}

std::uint64_t pgp_key_unlocks_for_testing() { return g_key_unlocks.load(std::memory_order_relaxed); }

// An engine without an identity counts as unchanged, since save_pgp_identity would refuse it.
bool pgp_engine_changed(const LoadedPgpEngine& loaded) {
  const openpgp::AccountPgpEngine& engine = loaded.engine;
  if (!engine.identity) return false;
  if (!loaded.stored_identity || loaded.stored_identity->fingerprint != engine.identity->fingerprint()) return true;
  // The loop below looks only at present contacts, so this size test is what finds a pure removal.
  // Swapping a@b for c@d keeps the size at 1, but then c@d has no snapshot and the loop reports
  // it.
  if (engine.contacts.size() != loaded.loaded_contacts.size()) return true;
  for (const auto& [address_key, contact] : engine.contacts) {
    const auto found = loaded.loaded_contacts.find(address_key);
    if (found == loaded.loaded_contacts.end() || !same_as_loaded(found->second, contact)) return true;
  }
  return false;
}

// The engine and its snapshots are not updated here, so a second save of the same engine writes
// the same differences again.
Result<void> save_pgp_identity(PgpKeyStore& key_store, std::string_view account_id, const LoadedPgpEngine& loaded,
                               AuditAction action) {
  const openpgp::AccountPgpEngine& engine = loaded.engine;
  if (!engine.identity) return std::unexpected(failure(MailErrorKind::StorageFailure, "pgp.no_identity_to_save"));
  Result<std::string> secret_block;
  if (loaded.stored_identity && loaded.stored_identity->fingerprint == engine.identity->fingerprint()) {
    // With an unchanged identity the stored text is reused as it is, so saving an imported or
    // verified peer needs no passphrase.
    secret_block = loaded.stored_identity->encrypted_secret_key;
  } else {
    // A new or replaced identity is encrypted under the passphrase already stored for the account,
    // so that passphrase must be in place before this call.
    auto passphrase = read_sealed_pgp_passphrase(*key_store.applock(), account_id);
    if (!passphrase) return std::unexpected(std::move(passphrase.error()));
    auto nonblank = require_nonblank_passphrase(std::move(*passphrase));
    if (!nonblank) return std::unexpected(std::move(nonblank.error()));
    secret_block = export_secret_key_block(*engine.identity, nonblank->view());
    if (!secret_block) return std::unexpected(std::move(secret_block.error()));
  }
  auto peers = collect_persisted_peers(engine);
  if (!peers) return std::unexpected(std::move(peers.error()));

  // Only what this engine changed since it was built is written over the
  // current record, so a concurrent save of the same account is not undone.
  std::map<std::string, PersistedPeer> changed;
  for (PersistedPeer& peer : *peers) {
    const auto loaded_it = loaded.loaded_contacts.find(peer.address);
    // Needs no test against end(): the peers were collected from these same contacts above, so
    // each address is a key here.
    const auto contact_it = engine.contacts.find(peer.address);
    if (loaded_it == loaded.loaded_contacts.end() || !same_as_loaded(loaded_it->second, contact_it->second)) {
      changed.emplace(peer.address, std::move(peer));
    }
  }
  // Say a and b were loaded, and the engine now holds a and c: changed is {c} and removed is {b}.
  // If another save has meanwhile added d to the record, the result is a, c and d.
  std::vector<std::string> removed;
  for (const auto& entry : loaded.loaded_contacts) {
    if (!engine.contacts.contains(entry.first)) removed.push_back(entry.first);
  }

  return key_store.commit([&](PersistedPgpStore& copy) -> Result<void> {
    PersistedPgpAccount* record = nullptr;
    for (PersistedPgpAccount& account : copy.accounts) {
      if (account.account_id == account_id) {
        record = &account;
        break;
      }
    }
    if (record == nullptr) {
      // Forgotten since this engine was built: writing it back would bring
      // back an identity whose passphrase is gone.
      if (action != AuditAction::IdentityCreated) {
        return std::unexpected(failure(MailErrorKind::StorageFailure, "pgp.account_missing_at_save"));
      }
      copy.accounts.push_back(PersistedPgpAccount{std::string(account_id), *secret_block, {}});
      // Adding an element can move the others in memory, so the pointer is taken only after the
      // insertion.
      record = &copy.accounts.back();
    }
    // The record's peers under the engine's address keys, so that a stored
    // spelling such as "<a@b>" or "A@B" meets the engine's "a@b"; a later
    // duplicate replaces an earlier one, as when the engine was built.
    std::map<std::string, PersistedPeer> merged;
    for (PersistedPeer& peer : record->peers) {
      // A peer whose address can't be normalised keeps its stored text as the key. It was skipped
      // at load, and this carries it through the save untouched.
      if (auto normalised = normalize_mailbox_address(peer.address)) {
        peer.address = openpgp::address_key(
            new_mailbox_address(std::nullopt, std::move(normalised->local_part), std::move(normalised->domain)));
      }
      std::string key = peer.address;
      merged.insert_or_assign(std::move(key), std::move(peer));
    }
    // Changed entries win over the record's. A new key imported for an address whose stored key
    // failed to load thus replaces the unreadable one. No address is in both changed and removed,
    // so the order of these two steps doesn't matter.
    for (const auto& [address, peer] : changed) merged.insert_or_assign(address, peer);
    for (const std::string& address : removed) merged.erase(address);
    record->encrypted_secret_key = *secret_block;
    // The peers were moved out above, so the list is emptied and refilled; it ends up sorted by
    // address key.
    record->peers.clear();
    for (auto& entry : merged) record->peers.push_back(std::move(entry.second));
    // Part of the same commit, so the change and its audit entry are written together.
    return append_audit_entry(copy, account_id, action);
  });
}

std::string key_change_text(const openpgp::KeyChangeView& change) {
  if (std::holds_alternative<openpgp::KeyUnchanged>(change)) return "Unchanged";
  if (const auto* first = std::get_if<openpgp::KeyFirstSeen>(&change)) {
    return "FirstKey { offered: " + key_record_text(first->offered) + " }";
  }
  // std::get throws for anything but KeyChanged, so a further alternative in the variant needs its
  // own test above.
  const auto& changed = std::get<openpgp::KeyChanged>(change);
  return "Changed { old: " + key_record_text(changed.old) + ", new: " + key_record_text(changed.new_key) +
         ", blocks_automatic_encryption: " + (changed.blocks_automatic_encryption ? "true" : "false") +
         ", requires_user_decision: " + (changed.requires_user_decision ? "true" : "false") +
         ", discovery_source: " + std::string(key_source_variant_name(changed.discovery_source)) + " }";
}

// Turns a fingerprint as people copy it into plain upper-case digits: "0x ab12 CD34" becomes
// "AB12CD34". pgp_verify_peer_key compares the result exactly, so it relies on the engine's
// fingerprints having that form too.
Result<std::string> normalize_fingerprint_input(std::string_view input) {
  std::string text;
  for (std::size_t i = 0; i < input.size();) {
    // Steps by whole UTF-8 characters, so white space of more than one byte can be recognised.
    const Utf8Char decoded = decode_utf8_char(input, i);
    if (!is_white_space(decoded.code_point)) text += to_ascii_upper(input.substr(i, decoded.length));
    i += decoded.length;
  }
  // Tested after upper-casing and removal of spaces, so "0x", "0X" and "0 x" all match. Only one
  // prefix goes: "0x0xAB" leaves "0XAB", which fails the digit test.
  if (text.starts_with("0X")) text.erase(0, 2);
  // A lone "0x" is empty by now and is refused. The upper limit is 128 digits; whether the length
  // fits the key is left to the comparison in the caller.
  const bool hex =
      !text.empty() && text.size() <= 128 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  if (!hex) {
    return std::unexpected(refusal(MailErrorKind::ImportRejected, "fingerprint is not hexadecimal or is out of range"));
  }
  return text;
}

// Records a pasted key as a manual import and returns the fingerprint that is then on record for
// the address.
Result<std::string> pgp_import_peer_key(PgpKeyStore& key_store, const PgpAccountResolver& resolve,
                                        const PgpImportInput& input) {
  PgpAccountView view;
  auto loaded = command_engine(key_store, resolve, input.account_id, view);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto address = parse_pgp_mailbox_address(input.address, std::nullopt);
  if (!address) return std::unexpected(std::move(address.error()));
  // Never negative, which keeps the cast to unsigned below correct.
  const std::int64_t now = unix_now_seconds();
  auto certificate = openpgp::import_certificate(as_bytes(input.public_key));
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  const std::string fingerprint = certificate->fingerprint();
  const openpgp::KeyChangeView verdict = openpgp::observe_contact_key(
      loaded->engine, *address, *certificate, fingerprint, openpgp::KeySource::ManualImport,
      openpgp::PreferEncrypt::NoPreference, static_cast<std::uint64_t>(now));
  const auto contact = loaded->engine.contacts.find(openpgp::address_key(*address));
  if (contact == loaded->engine.contacts.end()) {
    return std::unexpected(failure(MailErrorKind::StorageFailure, "pgp.import_did_not_record_peer"));
  }
  // Read from the contact, not from the pasted certificate, so the caller learns which key the
  // record holds after the verdict.
  std::string recorded = contact->second.fingerprint;
  log::info(kPgpStoreLogTarget, "pgp.peer_key_imported", {{"verdict", key_change_text(verdict)}});
  if (auto saved = save_pgp_identity(key_store, view.id, *loaded, AuditAction::PeerKeyImported); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return recorded;
}

// Marks a contact as verified when the typed fingerprint equals the recorded one. A missing
// contact is reported before the fingerprint is even parsed.
Result<void> pgp_verify_peer_key(PgpKeyStore& key_store, const PgpAccountResolver& resolve,
                                 const PgpVerifyInput& input) {
  PgpAccountView view;
  auto loaded = command_engine(key_store, resolve, input.account_id, view);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto address = parse_pgp_mailbox_address(input.address, std::nullopt);
  if (!address) return std::unexpected(std::move(address.error()));
  const auto contact = loaded->engine.contacts.find(openpgp::address_key(*address));
  if (contact == loaded->engine.contacts.end()) {
    return std::unexpected(refusal(MailErrorKind::PolicyViolation, "no key on record for this contact"));
  }
  auto fingerprint = normalize_fingerprint_input(input.fingerprint);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  // The whole fingerprint has to match; "AB12" is not accepted for "AB12CD34".
  if (*fingerprint != contact->second.fingerprint) {
    return std::unexpected(
        refusal(MailErrorKind::SignatureInvalid, "the fingerprint does not match the key on record"));
  }
  // Changes the engine's own contact, which the save then finds different from its snapshot. If
  // the contact was already verified, no peer differs, but the save still adds an audit entry.
  contact->second.trust = openpgp::PeerTrust::VerifiedKey;
  return save_pgp_identity(key_store, view.id, *loaded, AuditAction::PeerKeyVerified);
}

// Can write as well as read: for an account without a record, command_engine creates the identity
// first, so the first call returns a newly made key's fingerprint.
Result<std::optional<std::string>> pgp_own_fingerprint(PgpKeyStore& key_store, const PgpAccountResolver& resolve,
                                                       std::string_view account_id) {
  PgpAccountView view;
  auto loaded = command_engine(key_store, resolve, account_id, view);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!loaded->engine.identity) return std::optional<std::string>{};
  return std::optional<std::string>(loaded->engine.identity->fingerprint());
}

}  // namespace larkspine::mail::desktop
