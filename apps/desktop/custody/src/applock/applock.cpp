/*
 * Puts PGP passphrases, otherwise held in the keychain, under a random vault key that a PIN or a
 * recovery code can unwrap. Arming creates the key, two envelopes around it and the sealed copies;
 * unlocking puts the key into the shared AppLockState, and sealing, opening and showing the
 * recovery code work from there. State is touched inside with_state, which holds the holder's
 * mutex, while keychain calls stay outside it. A changed lock is saved to disk first and moved
 * into memory only after the save succeeds. Disarming hands the passphrases back to the keychain;
 * resetting discards them.
 */
#include <larkspine/crypto/aad.hpp>
#include <larkspine/crypto/hkdf.hpp>
#include <larkspine/crypto/key_envelope.hpp>
#include <larkspine/crypto/sealed_blob.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/pgp_store.hpp>

#include "key_material.hpp"

#include <sodium.h>

#include <utility>

namespace larkspine::mail::desktop {
namespace {

// Fixed labels of the app lock's associated data.
constexpr std::string_view kProductKey = "larkspine";                                // 9 bytes
// Each purpose label goes into the associated data of one kind of blob, so a sealed passphrase
// cannot be opened as a recovery code or the reverse, although both use the same derived key.
// Changing a label makes blobs sealed under the old one fail to open.
constexpr std::string_view kPgpPassphrasePurpose = "pgp-passphrase";                 // 14 bytes
constexpr std::string_view kRecoveryDisplayPurpose = "applock-recovery-display/v1";  // 27 bytes
constexpr std::string_view kAccountTag = "account";                                  // 7 bytes
constexpr std::string_view kVaultTag = "vault";                                      // 5 bytes
static_assert(kProductKey.size() == 9 && kPgpPassphrasePurpose.size() == 14 && kRecoveryDisplayPurpose.size() == 27 &&
              kAccountTag.size() == 7 && kVaultTag.size() == 5);

// There are 32 symbols, so five random bits pick one without bias. I, L, O and U are absent, which
// lets normalize_recovery_input replace them without ambiguity.
constexpr std::string_view kRecoveryAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// 20 symbols of 5 bits each give 100 bits of randomness.
constexpr std::size_t kRecoveryCodeLength = 20;

// The account id is bound in too, so bytes moved from one account's entry to another's do not open
// there.
std::vector<std::uint8_t> pgp_passphrase_aad(std::string_view account_id) {
  return ::larkspine::crypto::encode_aad({{kProductKey, kPgpPassphrasePurpose}, {kAccountTag, account_id}});
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

MailError policy_error(std::string_view message, std::string_view diagnostic) {
  return with_message(with_diagnostic(new_mail_error(MailErrorKind::PolicyViolation), diagnostic), message);
}

// The PIN envelope alone decides whether the lock is on; whether the vault key is in memory is a
// separate question.
bool armed(const AppLockState& state) { return state.stored.pin.has_value(); }

void hold_key(AppLockState& state, ::larkspine::crypto::SecretKey key) {
  // The optional's old SecretKey wipes itself when replaced.
  state.vault_key.reset();
  state.vault_key.emplace(std::move(key));
}

}  // namespace

// The counter goes up even if nothing was open, so work that noted the count beforehand can tell
// that a drop happened meanwhile. Callers hold the mutex.
void drop_open_identities(AppLockState& state) {
  // Each certificate's packets wipe themselves when released.
  state.open_identities.clear();
  ++state.open_identity_drops;
}

// Starts without a vault key, so an armed lock is locked after loading until applock_unlock
// succeeds.
AppLockHolder::AppLockHolder(std::filesystem::path path, StoredLock stored, std::shared_ptr<Keychain> keychain)
    : path_(std::move(path)), keychain_(std::move(keychain)), state_{std::move(stored), std::nullopt, {}, 0} {}

// No holder is created when the stored lock cannot be read, so a caller never gets one that passes
// an unreadable lock off as unarmed.
Result<std::shared_ptr<AppLockHolder>> load_app_lock(const std::filesystem::path& data_dir,
                                                     std::shared_ptr<Keychain> keychain) {
  std::filesystem::path path = data_dir / "applock.json";
  auto stored = load_stored_lock(path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::make_shared<AppLockHolder>(std::move(path), std::move(*stored), std::move(keychain));
}

std::optional<UnlockFactor> unlock_factor_from_wire(std::string_view wire) {
  if (wire == "pin") return UnlockFactor::Pin;
  if (wire == "recovery") return UnlockFactor::Recovery;
  return std::nullopt;
}

// The detailed text goes to the log; the returned error carries only a general kind and a fixed
// diagnostic.
MailError map_lock_crypto_error(const ::larkspine::crypto::CryptoError& error) {
  log::error(kAppLockLogTarget, "applock.crypto_failed", {{"error", ::larkspine::crypto::format_crypto_error(error)}});
  return with_diagnostic(new_mail_error(MailErrorKind::StorageFailure), "applock.crypto_failed");
}

MailError app_locked_error() {
  return with_message(with_diagnostic(new_mail_error(MailErrorKind::VaultLocked), "applock.locked"),
                      "Quillpost is locked. Enter your PIN to continue.");
}

// The mask keeps the low five bits, so the index runs from 0 to 31 and stays inside the alphabet.
// For example, 0x2B & 0x1F is 11, which selects B.
std::string generate_recovery_code() {
  std::string code;
  code.reserve(kRecoveryCodeLength);
  for (std::size_t i = 0; i < kRecoveryCodeLength; ++i) {
    // libsodium's generator is seeded from the operating system.
    code.push_back(kRecoveryAlphabet[randombytes_random() & 0x1F]);
  }
  return code;
}

// Bound to the vault id, which applock_arm creates anew, so a display blob from an earlier arming
// does not open in a later lock.
std::vector<std::uint8_t> recovery_display_aad(std::string_view vault_id) {
  return ::larkspine::crypto::encode_aad({{kProductKey, kRecoveryDisplayPurpose}, {kVaultTag, vault_id}});
}

// Brings typed input to the form generate_recovery_code produces, because the envelope was made
// from exactly those bytes. White space and hyphens vanish, letters become upper case, and letters
// outside the alphabet turn into look-alikes: "ab-o1 lu" becomes "AB011V". The length is not
// checked here; a code that is too short simply fails to unwrap.
std::string normalize_recovery_input(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const Utf8Char decoded = decode_utf8_char(input, i);
    const std::size_t length = decoded.length;
    const char32_t cp = decoded.code_point;
    if (is_white_space(cp) || cp == U'-') {
      i += length;
      continue;
    }
    if (length == 1) {
      char c = ascii_upper(input[i]);
      if (c == 'I' || c == 'L') c = '1';
      if (c == 'O') c = '0';
      if (c == 'U') c = 'V';
      out.push_back(c);
    } else {
      // Other multi-byte characters are kept whole, so a code containing one stays wrong instead
      // of matching because the character was dropped.
      out.append(input.substr(i, length));
    }
    i += length;
  }
  return out;
}

// Returns the blob's JSON text as bytes, the form in which StoredLock keeps it. Opening needs the
// same vault key and the same account id.
Result<std::vector<std::uint8_t>> seal_pgp_passphrase(::larkspine::crypto::KeyView vault_key,
                                                      std::string_view account_id, std::string_view passphrase) {
  const ::larkspine::crypto::SecretKey key = key_material_key(vault_key);
  auto blob = ::larkspine::crypto::seal_blob(key.view(), pgp_passphrase_aad(account_id), as_bytes(passphrase));
  if (!blob) return std::unexpected(map_lock_crypto_error(blob.error()));
  const std::string text = ::larkspine::crypto::sealed_blob_to_json(*blob);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A different vault key or account id ends in applock.crypto_failed, not in garbled text.
Result<SecretText> open_pgp_passphrase(::larkspine::crypto::KeyView vault_key, std::string_view account_id,
                                       std::span<const std::uint8_t> sealed) {
  const ::larkspine::crypto::SecretKey key = key_material_key(vault_key);
  const std::string_view text(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  auto opened = ::larkspine::crypto::open_blob_text(key.view(), pgp_passphrase_aad(account_id), text);
  if (!opened) return std::unexpected(map_lock_crypto_error(opened.error()));
  return SecretText(std::string(opened->as_string_view()));
}

// An unarmed lock counts as unlocked. This takes the mutex itself, so applock_status calls it only
// after its own with_state call has returned.
bool is_unlocked(AppLockHolder& holder) {
  return holder.with_state([](AppLockState& state) { return !armed(state) || state.vault_key.has_value(); });
}

AppLockStatus applock_status(AppLockHolder& holder) {
  const bool is_armed = holder.with_state([](AppLockState& state) { return armed(state); });
  return AppLockStatus{is_armed, is_unlocked(holder)};
}

// Moves the passphrases in a fixed order: read from the keychain, seal, save, delete from the
// keychain. An error before the deletion leaves the keychain as it was. The result is the recovery
// code in plain text, for showing to the user.
Result<std::string> applock_arm(AppLockHolder& holder, std::string_view pin,
                                const std::vector<std::string>& account_ids) {
  // Keychain reads happen before the mutex is taken.
  std::vector<std::pair<std::string, SecretText>> passphrases;
  for (const std::string& account_id : account_ids) {
    auto passphrase = read_account_secret(holder.keychain(), pgp_keychain_account(account_id));
    // Accounts whose read yields no passphrase are left out, so they are neither sealed nor
    // deleted from the keychain later.
    if (passphrase) passphrases.emplace_back(account_id, std::move(*passphrase));
  }

  auto armed_result = holder.with_state([&](AppLockState& state) -> Result<std::string> {
    // Checked in the same critical section that stores the new lock, so two concurrent calls
    // cannot both arm and replace each other's vault key.
    if (armed(state)) {
      return std::unexpected(policy_error("The app lock is already on.", "applock.already_armed"));
    }
    const std::string vault_id = new_uuid_v4().to_string();
    ::larkspine::crypto::SecretKey vault_key = ::larkspine::crypto::SecretKey::random();
    SecretText recovery_code(generate_recovery_code());
    const ::larkspine::crypto::KdfParams params = holder.kdf_params();

    // Both envelopes wrap the same vault key under the same vault id, so either secret leads to
    // the same sealed data.
    auto pin_envelope = ::larkspine::crypto::create_key_envelope(
        vault_id, ::larkspine::crypto::EnvelopeKind::Passphrase, vault_key.view(), as_bytes(pin), params);
    if (!pin_envelope) return std::unexpected(map_lock_crypto_error(pin_envelope.error()));
    auto recovery_envelope = ::larkspine::crypto::create_key_envelope(
        vault_id, ::larkspine::crypto::EnvelopeKind::Recovery, vault_key.view(), recovery_code.bytes(), params);
    if (!recovery_envelope) return std::unexpected(map_lock_crypto_error(recovery_envelope.error()));

    // Both envelopes are opened again before anything is saved. If one did not give the key back,
    // the passphrases would leave the keychain while that factor could not recover them.
    auto pin_check = ::larkspine::crypto::unwrap_master_key(*pin_envelope, vault_id, as_bytes(pin));
    if (!pin_check) return std::unexpected(map_lock_crypto_error(pin_check.error()));
    auto recovery_check = ::larkspine::crypto::unwrap_master_key(*recovery_envelope, vault_id, recovery_code.bytes());
    if (!recovery_check) return std::unexpected(map_lock_crypto_error(recovery_check.error()));
    if (!::larkspine::crypto::ct_eq_32(pin_check->view(), vault_key.view()) ||
        !::larkspine::crypto::ct_eq_32(recovery_check->view(), vault_key.view())) {
      return std::unexpected(
          with_message(with_diagnostic(new_mail_error(MailErrorKind::Internal), "applock.verification_failed"),
                       "The app lock could not be verified, so nothing was changed."));
    }

    StoredLock next;
    next.version = 1;
    next.vault_id = vault_id;
    for (const auto& [account_id, passphrase] : passphrases) {
      auto sealed = seal_pgp_passphrase(vault_key.view(), account_id, passphrase.view());
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      next.sealed_pgp[account_id] = std::move(*sealed);
    }
    {
      // The recovery envelope can be opened with the code but does not reveal it. This second
      // copy, sealed under the derived key, lets applock_recovery_code show it while the lock is
      // open.
      const ::larkspine::crypto::SecretKey display_key = key_material_key(vault_key.view());
      auto display =
          ::larkspine::crypto::seal_blob_text(display_key.view(), recovery_display_aad(vault_id), recovery_code.view());
      if (!display) return std::unexpected(map_lock_crypto_error(display.error()));
      next.recovery_display = std::vector<std::uint8_t>(display->begin(), display->end());
    }
    next.pin = std::move(*pin_envelope);
    next.recovery = std::move(*recovery_envelope);

    // If the save fails, the state still holds the unarmed lock and the new vault key is discarded
    // with this scope.
    if (auto saved = save_stored_lock(holder.path(), next); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    state.stored = std::move(next);
    // The key stays in memory, so the lock is armed but open when arming returns.
    hold_key(state, std::move(vault_key));
    return std::string(recovery_code.view());
  });
  if (!armed_result) return armed_result;

  // The sealed copies are on the disk; only now leave the keychain.
  for (const auto& entry : passphrases) {
    delete_keychain_secret(holder.keychain(), pgp_keychain_account(entry.first));
  }
  return armed_result;
}

// Only a recovery code is normalised. A PIN is used byte for byte, because applock_arm wrapped the
// key under the raw PIN. A failed attempt changes nothing, so a key that is already held stays.
Result<void> applock_unlock(AppLockHolder& holder, UnlockFactor factor, std::string_view secret) {
  return holder.with_state([&](AppLockState& state) -> Result<void> {
    const std::optional<::larkspine::crypto::KeyEnvelope>& envelope =
        factor == UnlockFactor::Pin ? state.stored.pin : state.stored.recovery;
    if (!envelope) return std::unexpected(policy_error("The app lock is not set up.", "applock.not_armed"));
    const SecretText normalised(factor == UnlockFactor::Recovery ? normalize_recovery_input(secret)
                                                                 : std::string(secret));
    auto key = ::larkspine::crypto::unwrap_master_key(*envelope, state.stored.vault_id, normalised.bytes());
    if (!key) {
      return std::unexpected(
          with_message(with_diagnostic(new_mail_error(MailErrorKind::VaultPassphraseInvalid), "applock.wrong_factor"),
                       "That did not open the lock."));
    }
    hold_key(state, std::move(*key));
    return {};
  });
}

// The key and the open identities go in one critical section, so no other holder of the mutex sees
// one without the other. The stored lock is untouched.
void applock_lock(AppLockHolder& holder) {
  holder.with_state([](AppLockState& state) {
    state.vault_key.reset();
    drop_open_identities(state);
  });
}

Result<void> applock_disarm(AppLockHolder& holder) {
  // The passphrases go back to the keychain before the empty lock is saved,
  // so that no failure leaves one of them only in memory. The keychain is
  // written outside the mutex; if the lock changed meanwhile, start over.
  for (;;) {
    // Declared inside the loop because a repeated round must open the passphrases of the lock as
    // it is then.
    StoredLock snapshot;
    std::vector<std::pair<std::string, SecretText>> opened;
    auto prepared = holder.with_state([&](AppLockState& state) -> Result<void> {
      if (!state.vault_key) return std::unexpected(app_locked_error());
      for (const auto& [account_id, sealed] : state.stored.sealed_pgp) {
        auto passphrase = open_pgp_passphrase(state.vault_key->view(), account_id, sealed);
        if (!passphrase) return std::unexpected(std::move(passphrase.error()));
        opened.emplace_back(account_id, std::move(*passphrase));
      }
      // Kept for the second critical section, which uses it to detect changes made while the mutex
      // was free.
      snapshot = state.stored;
      return {};
    });
    if (!prepared) return prepared;

    // A failure here leaves applock.json unchanged, so the lock stays armed and its sealed copies
    // remain.
    for (const auto& [account_id, passphrase] : opened) {
      auto written = set_keychain_secret(holder.keychain(), pgp_keychain_account(account_id), passphrase.view());
      if (!written) return written;
    }

    enum class Outcome { Done, Changed };
    auto finished = holder.with_state([&](AppLockState& state) -> Result<Outcome> {
      // The lock may have been closed during the keychain writes; it then stays armed.
      if (!state.vault_key) return std::unexpected(app_locked_error());
      // Without this comparison, a passphrase that store_sealed_pgp_passphrase added in the
      // meantime would be wiped from the file without having reached the keychain.
      if (!(state.stored == snapshot)) return Outcome::Changed;
      StoredLock empty = empty_stored_lock();
      if (auto saved = save_stored_lock(holder.path(), empty); !saved) {
        return std::unexpected(std::move(saved.error()));
      }
      state.stored = std::move(empty);
      state.vault_key.reset();
      return Outcome::Done;
    });
    if (!finished) return std::unexpected(std::move(finished.error()));
    if (*finished == Outcome::Done) return {};
  }
}

// Needs neither PIN nor vault key, because the sealed passphrases are discarded unopened. The
// account ids are collected first, since emptying the lock removes the only list of them used
// here.
Result<std::vector<std::string>> applock_reset(AppLockHolder& holder, PgpKeyStore& key_store) {
  auto collected = holder.with_state([&](AppLockState& state) -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    for (const auto& entry : state.stored.sealed_pgp) ids.push_back(entry.first);
    StoredLock empty = empty_stored_lock();
    if (auto saved = save_stored_lock(holder.path(), empty); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    state.stored = std::move(empty);
    state.vault_key.reset();
    drop_open_identities(state);
    return ids;
  });
  if (!collected) return collected;
  // Runs after the mutex is released, because forget_account_secrets enters with_state itself. The
  // first failure ends the loop.
  for (const std::string& account_id : *collected) {
    if (auto forgotten = forget_account_secrets(key_store, account_id); !forgotten) {
      return std::unexpected(std::move(forgotten.error()));
    }
  }
  return collected;
}

Result<std::string> applock_recovery_code(AppLockHolder& holder) {
  return holder.with_state([](AppLockState& state) -> Result<std::string> {
    if (!state.vault_key) return std::unexpected(app_locked_error());
    // The parser accepts a missing or null recovery_display, so an open lock does not prove that
    // the copy exists.
    if (!state.stored.recovery_display) {
      return std::unexpected(
          with_diagnostic(new_mail_error(MailErrorKind::StorageFailure), "applock.no_recovery_display"));
    }
    const ::larkspine::crypto::SecretKey key = key_material_key(state.vault_key->view());
    const std::vector<std::uint8_t>& display = *state.stored.recovery_display;
    const std::string_view text(reinterpret_cast<const char*>(display.data()), display.size());
    auto opened = ::larkspine::crypto::open_blob_text(key.view(), recovery_display_aad(state.stored.vault_id), text);
    if (!opened) return std::unexpected(map_lock_crypto_error(opened.error()));
    return std::string(opened->as_string_view());
  });
}

// True means the passphrase was sealed and saved. False means the lock is off and nothing was
// stored, so the caller still has to put it elsewhere. An existing entry for the account is
// replaced.
Result<bool> store_sealed_pgp_passphrase(AppLockHolder& holder, std::string_view account_id,
                                         std::string_view passphrase) {
  return holder.with_state([&](AppLockState& state) -> Result<bool> {
    if (!armed(state)) return false;
    if (!state.vault_key) return std::unexpected(app_locked_error());
    auto sealed = seal_pgp_passphrase(state.vault_key->view(), account_id, passphrase);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // The change is made on a copy, so a failed save leaves the state in memory as it was.
    StoredLock copy = state.stored;
    copy.sealed_pgp[std::string(account_id)] = std::move(*sealed);
    if (auto saved = save_stored_lock(holder.path(), copy); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    state.stored = std::move(copy);
    return true;
  });
}

// While the lock is armed, the keychain is not a fallback: a missing entry is an error, and so is
// a missing vault key.
Result<SecretText> read_sealed_pgp_passphrase(AppLockHolder& holder, std::string_view account_id) {
  enum class Source { Keychain, Lock };
  // Filled just before Source::Lock is returned, which is what makes the dereference further down
  // valid.
  std::optional<SecretText> from_lock;
  auto source = holder.with_state([&](AppLockState& state) -> Result<Source> {
    if (!armed(state)) return Source::Keychain;
    if (!state.vault_key) return std::unexpected(app_locked_error());
    const auto it = state.stored.sealed_pgp.find(std::string(account_id));
    if (it == state.stored.sealed_pgp.end()) {
      return std::unexpected(with_message(
          with_diagnostic(new_mail_error(MailErrorKind::AccountConfigurationInvalid), "applock.no_sealed_passphrase"),
          "This account has no key stored under the app lock."));
    }
    auto opened = open_pgp_passphrase(state.vault_key->view(), account_id, it->second);
    if (!opened) return std::unexpected(std::move(opened.error()));
    from_lock.emplace(std::move(*opened));
    return Source::Lock;
  });
  if (!source) return std::unexpected(std::move(source.error()));
  if (*source == Source::Lock) return std::move(*from_lock);
  // Not armed: the keychain, read after the mutex was released.
  return read_account_secret(holder.keychain(), pgp_keychain_account(account_id));
}

// Removes an account step by step: open identity, key store record, keychain secret, sealed copy.
// The mutex is released between steps, so callers must not already hold it.
Result<void> forget_account_secrets(PgpKeyStore& key_store, std::string_view account_id) {
  AppLockHolder& holder = *key_store.applock();
  // Counted as a drop even when nothing was open: an unlock under way for
  // this account must not keep its key.
  holder.with_state([&](AppLockState& state) {
    if (const auto open = state.open_identities.find(account_id); open != state.open_identities.end()) {
      state.open_identities.erase(open);
    }
    ++state.open_identity_drops;
  });
  // The removal and its audit entry are applied to the same copy. If the commit fails, the
  // keychain secret and the sealed copy are still there.
  auto committed = key_store.commit([&](PersistedPgpStore& copy) -> Result<void> {
    std::erase_if(copy.accounts, [&](const PersistedPgpAccount& account) { return account.account_id == account_id; });
    return append_audit_entry(copy, account_id, AuditAction::AccountRemoved);
  });
  if (!committed) return committed;

  delete_keychain_secret(holder.keychain(), pgp_keychain_account(account_id));

  return holder.with_state([&](AppLockState& state) -> Result<void> {
    const auto it = state.stored.sealed_pgp.find(std::string(account_id));
    // With no sealed entry there is nothing to change, so the file is not rewritten.
    if (!armed(state) || it == state.stored.sealed_pgp.end()) return {};
    StoredLock copy = state.stored;
    copy.sealed_pgp.erase(std::string(account_id));
    if (auto saved = save_stored_lock(holder.path(), copy); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    state.stored = std::move(copy);
    return {};
  });
}

}  // namespace larkspine::mail::desktop
