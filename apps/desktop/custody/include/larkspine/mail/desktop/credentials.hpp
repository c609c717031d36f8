// Keychain access: the database master key, account passwords and OpenPGP
// passphrases, all under one service on the Secret Service.
#pragma once

#include <larkspine/crypto/secret_bytes.hpp>
#include <larkspine/crypto/secret_text.hpp>
#include <larkspine/mail/core/error.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {

inline constexpr std::string_view kKeychainService = "com.larkspine.mail";
inline constexpr std::string_view kDbMasterAccount = "db:master";
inline constexpr std::string_view kCredentialsLogTarget = "larkspine_mail_desktop::credentials";

// "pgp:" followed by the account id.
[[nodiscard]] std::string pgp_keychain_account(std::string_view account_id);

using ::larkspine::crypto::SecretText;

// What a failure says of the keyring itself, where the backend could tell.
enum class KeyringState {
  Unknown,
  // Nothing owns the Secret Service's name on the session bus: no keyring
  // service runs, or the one that ran has ended.
  NoService,
  // The service holds the name but did not answer in time.
  NotAnswering,
  // The service answered, but has no default collection to keep items in.
  NoDefaultCollection,
  // The service answered, but what was asked for is behind a locked keyring.
  Locked,
  // Another process held the turn to create the database key for too long.
  CreationTurnHeld,
};

// Failure of a keychain backend: its text reaches the log only; its state
// chooses what the user is told.
struct KeychainFailure {
  std::string text;
  KeyringState state = KeyringState::Unknown;
};

// Held while start-up reads or creates the database key. Every data folder
// of the user shares that one item: starts of two of them at once take turns,
// so neither stores a key over the other's.
class KeychainCreationLock {
 public:
  virtual ~KeychainCreationLock() = default;
};

// The platform layer under the keychain operations. Implementations must
// tell a missing item apart from every other failure: `find` answers
// nullopt only when the service was reached, is unlocked and holds no such
// item. Stored data is handed back as raw bytes; the caller checks UTF-8.
class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  [[nodiscard]] virtual std::expected<std::optional<std::vector<std::uint8_t>>, KeychainFailure> find(
      std::string_view service, std::string_view account) = 0;
  // Creates or replaces the item.
  [[nodiscard]] virtual std::expected<void, KeychainFailure> store(std::string_view service, std::string_view account,
                                                                   std::span<const std::uint8_t> secret) = 0;
  // Deletes every matching item; a missing item is success.
  [[nodiscard]] virtual std::expected<void, KeychainFailure> remove(std::string_view service,
                                                                    std::string_view account) = 0;
  // The account names of every item of the service, each once. Never an
  // empty or partial list for a service that cannot be reached, has no
  // unlocked default collection, or holds a locked item of the service: those
  // are failures.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, KeychainFailure> list_accounts(
      std::string_view service) = 0;
  // Asks the service to unlock what holds the items of `service` (and the
  // collection new items go to) through its own prompt; nothing when nothing
  // is locked. A prompt refused or dismissed is a failure marked `locked`.
  // A backend that cannot be locked has nothing to do.
  [[nodiscard]] virtual std::expected<void, KeychainFailure> unlock(std::string_view /*service*/) { return {}; }
  // Waits for the turn to create the database key, among all processes that
  // reach this keychain. A backend within one process needs no turn.
  [[nodiscard]] virtual std::expected<std::unique_ptr<KeychainCreationLock>, KeychainFailure> lock_creation(
      std::string_view /*service*/) {
    return std::make_unique<KeychainCreationLock>();
  }
};

// The Secret Service backend (libsecret, default collection, attributes
// "service" and "account"). Nothing is cached: every call asks the service.
[[nodiscard]] std::shared_ptr<KeychainBackend> new_secret_service_backend();

// A keychain: the service name and the backend it talks to.
class Keychain {
 public:
  explicit Keychain(std::shared_ptr<KeychainBackend> backend) : backend_(std::move(backend)) {}
  // The user's Secret Service.
  [[nodiscard]] static std::shared_ptr<Keychain> system();
  [[nodiscard]] KeychainBackend& backend() const noexcept { return *backend_; }

 private:
  std::shared_ptr<KeychainBackend> backend_;
};

// A handle for (service, account name).
struct KeychainEntry {
  std::string service;
  std::string account;
};

[[nodiscard]] Result<KeychainEntry> keychain_entry(std::string_view account_name);
[[nodiscard]] Result<SecretText> read_account_secret(const Keychain& keychain, std::string_view account_name);
[[nodiscard]] Result<void> set_keychain_secret(const Keychain& keychain, std::string_view account_name,
                                               std::string_view secret);
// Best effort; callers never learn whether anything was deleted.
void delete_keychain_secret(const Keychain& keychain, std::string_view account_name);
[[nodiscard]] Result<std::optional<SecretText>> read_db_master_key(const Keychain& keychain);
[[nodiscard]] Result<::larkspine::crypto::SecretKey> decode_db_master_key(SecretText stored);
[[nodiscard]] Result<void> rollback_db_master_key(const Keychain& keychain);

// Start-up: deletes the items (the password and the "pgp:" passphrase) of
// `unused_account_ids`, the accounts this data folder recorded as its own
// that it no longer holds (what an account_add or account_remove cut short
// leaves behind). Items of any other account, another data folder's among
// them, are never touched. Nothing is deleted when the items of the service
// cannot all be listed; a deletion that fails is logged and the others go on.
// Answers the ids none of whose items is left (their record can go), or the
// listing's failure (logged).
[[nodiscard]] Result<std::vector<std::string>> delete_orphaned_keychain_items(
    const Keychain& keychain, const std::vector<std::string>& unused_account_ids);

// How long a start waits for the turn to create the database key before it
// fails with KeyringState::CreationTurnHeld (120 s unless a test set it).
void set_key_creation_wait_for_testing(std::chrono::seconds wait);

// Start-up: asks a locked keyring to unlock (the service's own prompt; a
// refusal fails with "credentials.keyring_locked"), then, in its turn among
// the starts of all data folders, reads "db:master", or creates, stores,
// reads back and verifies a new key (rolling it back when the check fails).
[[nodiscard]] Result<::larkspine::crypto::SecretKey> load_or_create_db_master_key(const Keychain& keychain);

}  // namespace larkspine::mail::desktop
