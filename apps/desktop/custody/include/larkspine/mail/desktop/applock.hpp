// The app lock: a vault key wrapped under a PIN and a recovery code, sealing
// the accounts' OpenPGP passphrases while armed; persisted in applock.json.
#pragma once

#include <larkspine/crypto/error.hpp>
#include <larkspine/crypto/key_envelope.hpp>
#include <larkspine/crypto/secret_bytes.hpp>
#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {

class PgpKeyStore;

inline constexpr std::string_view kAppLockLogTarget = "larkspine_mail_desktop::applock";

// The record of applock.json. The sealed texts are kept as the bytes of
// their SealedBlob JSON text.
struct StoredLock {
  std::uint8_t version = 0;
  std::string vault_id;
  std::optional<::larkspine::crypto::KeyEnvelope> pin;
  std::optional<::larkspine::crypto::KeyEnvelope> recovery;
  std::optional<std::vector<std::uint8_t>> recovery_display;
  // Ordered by the account id's bytes.
  std::map<std::string, std::vector<std::uint8_t>> sealed_pgp;

  bool operator==(const StoredLock&) const = default;
};

// The lock of a disarmed app: version 0, no vault, no envelopes.
[[nodiscard]] StoredLock empty_stored_lock();

[[nodiscard]] std::expected<StoredLock, std::string> parse_stored_lock(std::string_view text);
// The exact pretty-printed text of applock.json.
[[nodiscard]] std::expected<std::string, std::string> stored_lock_to_text(const StoredLock& lock);

// Start-up read. Only a missing file gives the empty lock; a file whose
// existence cannot be established, or that cannot be read or parsed, fails.
[[nodiscard]] Result<StoredLock> load_stored_lock(const std::filesystem::path& path);
// applock.json.tmp (0600), fsync, rename, directory fsync.
[[nodiscard]] Result<void> save_stored_lock(const std::filesystem::path& path, const StoredLock& lock);

struct AppLockState {
  StoredLock stored;
  // Present exactly while unlocked; wiped when replaced or dropped.
  std::optional<::larkspine::crypto::SecretKey> vault_key;
  // Account identities whose secret keys were opened for a decryption or a
  // signature, by account id. Dropped (and wiped) when the app locks, the
  // lock is reset or the account is removed; at the latest when the process ends.
  std::map<std::string, openpgp::Certificate, std::less<>> open_identities;
  // Counts those drops: a key opened while one happened is not kept.
  std::uint64_t open_identity_drops = 0;
};

// Drops every opened identity (see AppLockState).
void drop_open_identities(AppLockState& state);

// One per process; shared through the application state.
class AppLockHolder {
 public:
  AppLockHolder(std::filesystem::path path, StoredLock stored, std::shared_ptr<Keychain> keychain);

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const Keychain& keychain() const noexcept { return *keychain_; }
  [[nodiscard]] const std::shared_ptr<Keychain>& shared_keychain() const noexcept { return keychain_; }

  [[nodiscard]] const ::larkspine::crypto::KdfParams& kdf_params() const noexcept { return kdf_params_; }
  // Cheaper Argon2id parameters for new envelopes, so tests can arm quickly.
  void set_kdf_params_for_testing(::larkspine::crypto::KdfParams params) { kdf_params_ = std::move(params); }

  // Runs `f` on the state under the applock mutex.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }

 private:
  std::filesystem::path path_;
  std::shared_ptr<Keychain> keychain_;
  ::larkspine::crypto::KdfParams kdf_params_ = ::larkspine::crypto::app_lock_kdf_params();
  std::mutex mutex_;
  AppLockState state_;
};

// Loads applock.json from the data directory and builds the holder, locked.
[[nodiscard]] Result<std::shared_ptr<AppLockHolder>> load_app_lock(const std::filesystem::path& data_dir,
                                                                   std::shared_ptr<Keychain> keychain);

struct AppLockStatus {
  bool armed = false;
  bool unlocked = false;
  bool operator==(const AppLockStatus&) const = default;
};

enum class UnlockFactor { Pin, Recovery };
[[nodiscard]] std::optional<UnlockFactor> unlock_factor_from_wire(std::string_view wire);

// Commands.
[[nodiscard]] AppLockStatus applock_status(AppLockHolder& holder);
// `account_ids`: every stored account, in the order the accounts store lists them.
[[nodiscard]] Result<std::string> applock_arm(AppLockHolder& holder, std::string_view pin,
                                              const std::vector<std::string>& account_ids);
[[nodiscard]] Result<void> applock_unlock(AppLockHolder& holder, UnlockFactor factor, std::string_view secret);
void applock_lock(AppLockHolder& holder);
[[nodiscard]] Result<void> applock_disarm(AppLockHolder& holder);
[[nodiscard]] Result<std::vector<std::string>> applock_reset(AppLockHolder& holder, PgpKeyStore& key_store);
[[nodiscard]] Result<std::string> applock_recovery_code(AppLockHolder& holder);

// The lock gate.
[[nodiscard]] bool is_unlocked(AppLockHolder& holder);
[[nodiscard]] MailError app_locked_error();

// OpenPGP passphrases under the lock.
[[nodiscard]] Result<bool> store_sealed_pgp_passphrase(AppLockHolder& holder, std::string_view account_id,
                                                       std::string_view passphrase);
[[nodiscard]] Result<SecretText> read_sealed_pgp_passphrase(AppLockHolder& holder, std::string_view account_id);
// Removes the account's key-store record (with an audit entry), its "pgp:"
// keychain entry and its sealed passphrase. Uses the key store's app lock.
[[nodiscard]] Result<void> forget_account_secrets(PgpKeyStore& key_store, std::string_view account_id);

[[nodiscard]] Result<std::vector<std::uint8_t>> seal_pgp_passphrase(::larkspine::crypto::KeyView vault_key,
                                                                    std::string_view account_id,
                                                                    std::string_view passphrase);
[[nodiscard]] Result<SecretText> open_pgp_passphrase(::larkspine::crypto::KeyView vault_key,
                                                     std::string_view account_id, std::span<const std::uint8_t> sealed);
[[nodiscard]] MailError map_lock_crypto_error(const ::larkspine::crypto::CryptoError& error);
[[nodiscard]] std::string generate_recovery_code();
[[nodiscard]] std::vector<std::uint8_t> recovery_display_aad(std::string_view vault_id);
[[nodiscard]] std::string normalize_recovery_input(std::string_view input);

}  // namespace larkspine::mail::desktop
