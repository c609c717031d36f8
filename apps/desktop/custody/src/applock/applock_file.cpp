/*
 * Converts a StoredLock to and from JSON text and moves it between memory and disk. Loading passes
 * the file's bytes through a UTF-8 check and the parser; saving builds the text and hands it to an
 * atomic write. The parsing helpers return error text as strings, which the load and save
 * functions log, while their callers get a MailError with a short code. The field names used by
 * the parser and the writer have to agree.
 */
#include <larkspine/crypto/key_envelope.hpp>
#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/atomic_write.hpp>

#include <array>

namespace larkspine::mail::desktop {
namespace {

using json::Json;
template <class T>
using Read = std::expected<T, std::string>;

// Bytes are stored as a JSON array of numbers, such as [1, 255]. The first element that does not
// read as an 8-bit integer ends the call with an error, so a partial result is never returned.
Read<std::vector<std::uint8_t>> read_byte_array(const Json& value, std::string_view field) {
  if (!value.is_array()) {
    return std::unexpected(json::invalid_type(value, "a sequence") + " in field `" + std::string(field) + "`");
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const Json& element : value) {
    auto byte = json::read_int<std::uint8_t>(element);
    if (!byte) return std::unexpected(byte.error() + " in field `" + std::string(field) + "`");
    bytes.push_back(*byte);
  }
  return bytes;
}

// Absent and null both mean no envelope. A present but malformed envelope is an error, because
// treating it as absent would make an armed lock look unarmed.
Read<std::optional<::larkspine::crypto::KeyEnvelope>> read_envelope(const Json* value, std::string_view field) {
  if (value == nullptr || value->is_null()) return std::optional<::larkspine::crypto::KeyEnvelope>{};
  auto envelope = ::larkspine::crypto::key_envelope_from_json_value(*value);
  if (!envelope) {
    return std::unexpected(::larkspine::crypto::format_crypto_error(envelope.error()) + " in field `" +
                           std::string(field) + "`");
  }
  return std::optional<::larkspine::crypto::KeyEnvelope>(std::move(*envelope));
}

Json byte_array(const std::vector<std::uint8_t>& bytes) {
  Json array = Json::array();
  for (std::uint8_t byte : bytes) array.push_back(byte);
  return array;
}

MailError storage_error(std::string_view code) {
  return with_diagnostic(new_mail_error(MailErrorKind::StorageFailure), code);
}

void log_failure(std::string_view code, const std::string& text) {
  log::error(kAppLockLogTarget, code, {{"error", text}});
}

}  // namespace

StoredLock empty_stored_lock() { return StoredLock{}; }

// Fields missing from the text keep their StoredLock defaults. Unknown object members are ignored,
// since only the names in kOrder are looked up.
std::expected<StoredLock, std::string> parse_stored_lock(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());

  // Object members in any order, or an array in field order whose missing
  // trailing elements take the defaults.
  static constexpr std::array<std::string_view, 6> kOrder = {"version",  "vault_id",         "pin",
                                                             "recovery", "recovery_display", "sealed_pgp"};
  // Slots follow kOrder in both forms, so slot 2 is pin and slot 5 is sealed_pgp; reordering
  // kOrder means changing the indexes below. A null pointer marks a missing field: the array [1,
  // "x"] fills slots 0 and 1 and leaves four empty. The pointers lead into value, which has to
  // outlive them.
  std::array<const Json*, 6> members{};
  if (value->is_object()) {
    for (std::size_t i = 0; i < kOrder.size(); ++i) {
      const auto it = value->find(kOrder[i]);
      members[i] = it == value->end() ? nullptr : &*it;
    }
  } else if (value->is_array()) {
    if (value->size() > kOrder.size()) {
      return std::unexpected("invalid length " + std::to_string(value->size()) +
                             ", expected struct StoredLock with at most 6 elements");
    }
    for (std::size_t i = 0; i < value->size(); ++i) members[i] = &(*value)[i];
  } else {
    return std::unexpected(json::invalid_type(*value, "struct StoredLock"));
  }

  StoredLock lock;
  // Only absence gives the default here. A JSON null in version or vault_id is passed to the
  // reader, unlike in the optional fields.
  if (members[0] != nullptr) {
    auto version = json::read_int<std::uint8_t>(*members[0]);
    if (!version) return std::unexpected(version.error() + " in field `version`");
    lock.version = *version;
  }
  if (members[1] != nullptr) {
    auto vault_id = json::read_string(*members[1]);
    if (!vault_id) return std::unexpected(vault_id.error() + " in field `vault_id`");
    lock.vault_id = std::move(*vault_id);
  }
  auto pin = read_envelope(members[2], "pin");
  if (!pin) return std::unexpected(pin.error());
  lock.pin = std::move(*pin);
  auto recovery = read_envelope(members[3], "recovery");
  if (!recovery) return std::unexpected(recovery.error());
  lock.recovery = std::move(*recovery);
  if (members[4] != nullptr && !members[4]->is_null()) {
    auto display = read_byte_array(*members[4], "recovery_display");
    if (!display) return std::unexpected(display.error());
    lock.recovery_display = std::move(*display);
  }
  if (members[5] != nullptr) {
    // A null is refused here as well, while an absent member leaves the map empty.
    if (!members[5]->is_object()) {
      return std::unexpected(json::invalid_type(*members[5], "a map") + " in field `sealed_pgp`");
    }
    for (const auto& [account_id, sealed] : members[5]->items()) {
      auto bytes = read_byte_array(sealed, "sealed_pgp");
      if (!bytes) return std::unexpected(bytes.error());
      lock.sealed_pgp.emplace(account_id, std::move(*bytes));
    }
  }
  return lock;
}

// Empty optionals are written as null, which parse_stored_lock reads back as empty, so the output
// names every field.
std::expected<std::string, std::string> stored_lock_to_text(const StoredLock& lock) {
  Json root = Json::object();
  root["version"] = lock.version;
  root["vault_id"] = lock.vault_id;
  root["pin"] = lock.pin ? ::larkspine::crypto::key_envelope_to_json_value(*lock.pin) : Json(nullptr);
  root["recovery"] = lock.recovery ? ::larkspine::crypto::key_envelope_to_json_value(*lock.recovery) : Json(nullptr);
  root["recovery_display"] = lock.recovery_display ? byte_array(*lock.recovery_display) : Json(nullptr);
  Json sealed = Json::object();
  for (const auto& [account_id, bytes] : lock.sealed_pgp) sealed[account_id] = byte_array(bytes);
  root["sealed_pgp"] = std::move(sealed);
  return json::write_pretty(root);
}

Result<StoredLock> load_stored_lock(const std::filesystem::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) {
    // Only "does not exist" means "no lock": anything else would silently
    // disarm a lock that is on.
    log_failure("applock.read_failed", text.error());
    return std::unexpected(storage_error("applock.read_failed"));
  }
  // Only a missing file reaches this return. A file that exists but is empty goes on to the
  // parser.
  if (!text->has_value()) return empty_stored_lock();
  if (!is_valid_utf8(**text)) {
    log_failure("applock.read_failed", "stream did not contain valid UTF-8");
    return std::unexpected(storage_error("applock.read_failed"));
  }
  auto lock = parse_stored_lock(**text);
  if (!lock) {
    log_failure("applock.parse_failed", lock.error());
    return std::unexpected(storage_error("applock.parse_failed"));
  }
  return std::move(*lock);
}

// Success means that the contents, the rename and the directory entry have all been synced. The
// caller replaces its copy in memory after that.
Result<void> save_stored_lock(const std::filesystem::path& path, const StoredLock& lock) {
  auto text = stored_lock_to_text(lock);
  if (!text) {
    log_failure("applock.serialise_failed", text.error());
    return std::unexpected(storage_error("applock.serialise_failed"));
  }
  // Synced like pgp.json: arming deletes the keychain copies right after
  // this save, so the file must be on the disk first.
  auto written = write_file_atomically(path, *text);
  if (written) return {};
  const AtomicWriteFailure& failure = written.error();
  switch (failure.step) {
    case AtomicWriteStep::Write:
      log_failure("applock.write_failed", failure.text);
      return std::unexpected(storage_error("applock.write_failed"));
    case AtomicWriteStep::Sync:
      log_failure("applock.sync_failed", failure.text);
      return std::unexpected(storage_error("applock.sync_failed"));
    case AtomicWriteStep::Rename:
      log_failure("applock.rename_failed", failure.text);
      return std::unexpected(storage_error("applock.rename_failed"));
    // Both of these are reported after the rename, so the target already has the new contents at
    // this point.
    case AtomicWriteStep::ParentMissing:
    case AtomicWriteStep::DirectorySync:
      log_failure("applock.directory_sync_failed", failure.text);
      return std::unexpected(storage_error("applock.directory_sync_failed"));
  }
  // Covers a step value outside the cases above, so that every path returns an error.
  return std::unexpected(storage_error("applock.write_failed"));
}

}  // namespace larkspine::mail::desktop
