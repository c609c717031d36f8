#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/credentials.hpp>

#include "credentials/keyring_error.hpp"

#include <larkspine/crypto/key_envelope.hpp>

#include <string>

namespace larkspine::mail::desktop {
namespace {

MailError storage_error(std::string_view diagnostic, std::string_view message = {}) {
  MailError error = with_diagnostic(new_mail_error(MailErrorKind::StorageFailure), diagnostic);
  if (!message.empty()) {
    error = with_message(std::move(error), message);
  }
  return error;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wipes itself; holds decoded key bytes of unknown length.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() { ::larkspine::crypto::wipe(bytes); }
};

}  // namespace

Result<::larkspine::crypto::SecretKey> decode_db_master_key(SecretText stored) {
  const std::string_view text = trim_white_space(stored.view());

  const auto malformed = [] {
    return storage_error("credentials.db_master_malformed",
                         "The stored database key is malformed. Nothing was changed — a "
                         "regenerated key would make the existing mail database unreadable.");
  };
  if (text.size() % 2 != 0) {
    return std::unexpected(malformed());
  }
  WipedBytes decoded;
  decoded.bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::unexpected(malformed());
    }
    decoded.bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  if (decoded.bytes.size() != 32) {
    return std::unexpected(storage_error("credentials.db_master_wrong_length",
                                         "The stored database key has the wrong length. Nothing "
                                         "was changed."));
  }
  return ::larkspine::crypto::SecretKey(
      ::larkspine::crypto::KeyView(decoded.bytes.data(), ::larkspine::crypto::kKeyBytes));
}

Result<void> rollback_db_master_key(const Keychain& keychain) {
  const auto delete_failed = [] {
    return storage_error("credentials.db_master_rollback_delete_failed",
                         "The newly stored database key could not be removed safely.");
  };
  auto entry = keychain_entry(kDbMasterAccount);
  if (!entry) {
    return std::unexpected(delete_failed());
  }
  auto removed = keychain.backend().remove(entry->service, entry->account);
  if (!removed) {
    log::error(kCredentialsLogTarget, "credentials.db_master_rollback_delete_failed",
               {{"error", removed.error().text}});
    return std::unexpected(delete_failed());
  }
  auto check = read_db_master_key(keychain);
  if (!check) {
    return std::unexpected(storage_error("credentials.db_master_rollback_verify_read_failed",
                                         "Database key rollback could not be verified safely."));
  }
  if (check->has_value()) {
    return std::unexpected(storage_error("credentials.db_master_rollback_still_present",
                                         "The newly stored database key is still present after rollback."));
  }
  return {};
}

Result<::larkspine::crypto::SecretKey> load_or_create_db_master_key(const Keychain& keychain) {
  // A locked keyring hides the key: the service is asked to unlock it first,
  // outside the turn below, since its prompt waits for the user. Any other
  // failure here is left to the read, which reports it.
  if (auto unlocked = keychain.backend().unlock(kKeychainService);
      !unlocked && unlocked.error().state == KeyringState::Locked) {
    log::error(kCredentialsLogTarget, "credentials.keyring_locked", {{"error", unlocked.error().text}});
    return std::unexpected(keyring_error("credentials.keyring_locked", KeyringState::Locked, KeyringMoment::AtStart));
  }
  // Held until the key is read, or created and verified: a key stored by
  // another start is then seen here, never overwritten or rolled back.
  auto turn = keychain.backend().lock_creation(kKeychainService);
  if (!turn) {
    log::error(kCredentialsLogTarget, "credentials.db_master_lock_failed", {{"error", turn.error().text}});
    return std::unexpected(
        keyring_error("credentials.db_master_lock_failed", turn.error().state, KeyringMoment::AtStart));
  }

  auto existing = read_db_master_key(keychain);
  if (!existing) {
    return std::unexpected(std::move(existing.error()));
  }
  if (existing->has_value()) {
    // A stored key that does not decode is never replaced.
    return decode_db_master_key(std::move(**existing));
  }

  ::larkspine::crypto::SecretKey fresh = ::larkspine::crypto::SecretKey::random();

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex_text;
  hex_text.reserve(64);
  for (std::uint8_t byte : fresh.view()) {
    hex_text.push_back(kDigits[byte >> 4]);
    hex_text.push_back(kDigits[byte & 0x0f]);
  }
  const SecretText hex(std::move(hex_text));
  if (auto stored = set_keychain_secret(keychain, kDbMasterAccount, hex.view()); !stored) {
    return std::unexpected(std::move(stored.error()));
  }

  // The error to report once the new entry is rolled back; a failed
  // rollback reports its own error instead.
  const auto roll_back_then = [&](MailError error) -> Result<::larkspine::crypto::SecretKey> {
    if (auto rolled = rollback_db_master_key(keychain); !rolled) {
      return std::unexpected(std::move(rolled.error()));
    }
    return std::unexpected(std::move(error));
  };

  auto read_back = read_db_master_key(keychain);
  // A read that failed is asked once more before anything is rolled back.
  if (!read_back) read_back = read_db_master_key(keychain);
  if (!read_back || !read_back->has_value()) {
    return roll_back_then(storage_error("credentials.db_master_verify_read_failed",
                                        "The database key could not be read back after storing it."));
  }
  auto decoded = decode_db_master_key(std::move(**read_back));
  if (!decoded) {
    return roll_back_then(std::move(decoded.error()));
  }
  if (!::larkspine::crypto::ct_eq_32(decoded->view(), fresh.view())) {
    return roll_back_then(storage_error("credentials.db_master_verify_failed",
                                        "The database key could not be verified after storing it."));
  }
  return fresh;
}

}  // namespace larkspine::mail::desktop
