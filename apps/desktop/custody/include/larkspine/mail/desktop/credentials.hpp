// Keychain access: the database master key, account passwords and OpenPGP
// passphrases, all under one service on the Secret Service.
#pragma once

#include <larkspine/crypto/secret_bytes.hpp>
#include <larkspine/crypto/secret_text.hpp>
#include <larkspine/mail/core/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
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

// Failure text of a keychain backend; it reaches the log only.
struct KeychainFailure {
  std::string text;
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

// Start-up: deletes the items of the service whose account is neither
// "db:master", nor one of `stored_account_ids`, nor "pgp:" followed by one of
// them (what an account_add or account_remove cut short leaves behind). The
// caller passes the ids only when the store's account list was read whole.
// Nothing is deleted when the items cannot all be listed; a deletion that
// fails is logged and the others go on. Answers how many were deleted, or
// the listing's failure (logged).
[[nodiscard]] Result<std::uint32_t> delete_orphaned_keychain_items(const Keychain& keychain,
                                                                   const std::set<std::string>& stored_account_ids);

// Start-up: reads "db:master", or creates, stores, reads back and verifies a
// new key (rolling it back when the check fails).
[[nodiscard]] Result<::larkspine::crypto::SecretKey> load_or_create_db_master_key(const Keychain& keychain);

}  // namespace larkspine::mail::desktop
