// The OpenPGP key store: per-account identity, peer keys with trust and
// origin, and one audit log; persisted whole in pgp.json.
#pragma once

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/openpgp/contacts.hpp>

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

class AppLockHolder;

inline constexpr std::string_view kPgpStoreLogTarget = "larkspine_mail_desktop::pgp_store";

// The engine's own types; pgp.json stores them by the engine's names
// (openpgp::peer_trust_name, key_source_wire_name, prefer_encrypt_wire_name),
// and reads a variant index in the enums' order too.
using openpgp::KeySource;
using openpgp::PeerTrust;
using openpgp::PreferEncrypt;

// Stored by name, in this index order.
enum class AuditAction { IdentityCreated, EngineStateSaved, PeerKeyImported, PeerKeyVerified, AccountRemoved };

[[nodiscard]] std::string_view audit_action_name(AuditAction value);

struct PersistedPeer {
  std::string address;
  std::string public_key;
  PeerTrust trust = PeerTrust::Unknown;
  KeySource source = KeySource::ManualImport;
  std::int64_t first_seen = 0;
  PreferEncrypt prefer_encrypt = PreferEncrypt::NoPreference;

  bool operator==(const PersistedPeer&) const = default;
};

struct PersistedPgpAccount {
  std::string account_id;
  std::string encrypted_secret_key;
  std::vector<PersistedPeer> peers;

  bool operator==(const PersistedPgpAccount&) const = default;
};

struct PersistedPgpAuditEntry {
  std::uint64_t sequence = 0;
  std::int64_t at_unix = 0;
  std::string account_id;
  AuditAction action = AuditAction::EngineStateSaved;

  bool operator==(const PersistedPgpAuditEntry&) const = default;
};

struct PersistedPgpStore {
  std::uint8_t version = 1;
  std::vector<PersistedPgpAccount> accounts;
  std::vector<PersistedPgpAuditEntry> audit;

  bool operator==(const PersistedPgpStore&) const = default;
};

// pgp.json text: a PersistedPgpStore, or a bare array of accounts.
[[nodiscard]] std::expected<PersistedPgpStore, std::string> parse_stored_pgp_file(std::string_view text);
// The exact pretty-printed form written to pgp.json.
[[nodiscard]] std::expected<std::string, std::string> pgp_store_to_text(const PersistedPgpStore& store);

class PgpKeyStore {
 public:
  PgpKeyStore(std::filesystem::path path, std::shared_ptr<AppLockHolder> applock, PersistedPgpStore store);

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const std::shared_ptr<AppLockHolder>& applock() const noexcept { return applock_; }

  // Copy of the first record for the account, under the key-store mutex.
  [[nodiscard]] std::optional<PersistedPgpAccount> clone_pgp_account(std::string_view account_id) const;
  [[nodiscard]] bool has_account(std::string_view account_id) const;
  // Copy of the whole store, under the key-store mutex.
  [[nodiscard]] PersistedPgpStore snapshot() const;

  // Serialises the creation of one account's identity: two first uses must
  // not both create one. Never held across a network wait.
  [[nodiscard]] std::mutex& creation_lock(std::string_view account_id);

  // Runs `change` on a copy of the store under the key-store mutex, saves the
  // copy to pgp.json and only then makes it the store. The mutex is held
  // across the whole commit, the file write included.
  template <class Change>
  [[nodiscard]] Result<void> commit(Change&& change);

 private:
  std::filesystem::path path_;
  std::shared_ptr<AppLockHolder> applock_;
  mutable std::mutex mutex_;
  PersistedPgpStore store_;
  std::mutex creation_locks_mutex_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> creation_locks_;
};

// Start-up: creates the data directory (0700), reads pgp.json if it exists.
// Only a missing file gives the empty store; any other failure ends start-up.
[[nodiscard]] Result<std::shared_ptr<PgpKeyStore>> load_pgp_store(const std::filesystem::path& data_dir,
                                                                  std::shared_ptr<AppLockHolder> applock);

// Writes the store to the key store's path: pgp.json.tmp, fsync, rename, directory fsync.
[[nodiscard]] Result<void> save_pgp_store(const PgpKeyStore& key_store, const PersistedPgpStore& store);

// The next audit entry for the account, appended to `store`.
[[nodiscard]] Result<void> append_audit_entry(PersistedPgpStore& store, std::string_view account_id,
                                              AuditAction action);

// Replaces (or appends) the account's record and appends one audit entry.
[[nodiscard]] Result<void> append_pgp_audit(PgpKeyStore& key_store, std::string_view account_id, AuditAction action,
                                            PersistedPgpAccount record);

// Current Unix seconds, 0 before 1970.
[[nodiscard]] std::int64_t unix_now_seconds();

template <class Change>
Result<void> PgpKeyStore::commit(Change&& change) {
  std::lock_guard lock(mutex_);
  PersistedPgpStore copy = store_;
  if (Result<void> changed = change(copy); !changed) {
    return changed;
  }
  if (Result<void> saved = save_pgp_store(*this, copy); !saved) {
    return saved;
  }
  store_ = std::move(copy);
  return {};
}

}  // namespace larkspine::mail::desktop
