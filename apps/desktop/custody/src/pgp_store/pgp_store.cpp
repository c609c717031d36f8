/*
 * Keeps accounts' encrypted key blocks, peers and audit list in memory and in pgp.json.
 * load_pgp_store reads the file at start-up, parse_stored_pgp_file checks it into a
 * PersistedPgpStore, and a PgpKeyStore holds that behind a mutex and hands out copies. Changes are
 * made inside a commit callback, where append_audit_entry numbers the entry that goes with them,
 * and save_pgp_store writes a store to disk as JSON. The readers stop at the first bad value and
 * pass its description up as text; that text goes to the log, while callers get a short storage
 * code.
 */
#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/atomic_write.hpp>
#include <larkspine/mail/desktop/pgp_store.hpp>

#include <array>
#include <chrono>
#include <limits>

namespace larkspine::mail::desktop {
namespace {

using json::Json;

// Indexed by the numeric value of AuditAction for both reading and writing, so the order must
// follow the enum. Moving a name would also change the meaning of entries stored as a number.
constexpr std::array<std::string_view, 5> kActionNames = {"identity_created", "engine_state_saved", "peer_key_imported",
                                                          "peer_key_verified", "account_removed"};

// The order matters here too: read_store takes the elements of an array-form file in this order,
// and the size is that form's limit.
constexpr std::array<std::string_view, 3> kStoreFields = {"version", "accounts", "audit"};
constexpr std::array<std::string_view, 3> kAccountFields = {"account_id", "encrypted_secret_key", "peers"};
constexpr std::array<std::string_view, 6> kPeerFields = {"address", "public_key", "trust",
                                                         "source",  "first_seen", "prefer_encrypt"};
constexpr std::array<std::string_view, 4> kAuditFields = {"sequence", "at_unix", "account_id", "action"};

// The error is plain text for the log; it becomes a MailError only in the public functions below.
template <class T>
using Read = std::expected<T, std::string>;

// The names of an engine enum's N values, in index order, as its name function gives them.
template <class Enum, std::size_t N>
std::array<std::string_view, N> names_of(std::string_view (*name_of)(Enum)) {
  std::array<std::string_view, N> names{};
  // Needs enum values that run from 0 to N-1 without gaps. Only views are kept, so the name
  // function must return text that lives as long as the program.
  for (std::size_t i = 0; i < N; ++i) names[i] = name_of(static_cast<Enum>(i));
  return names;
}

// Built once, on the first call. The 8 has to cover all values of the enum: a name beyond it would
// still be written by peer_to_json but refused at the next load.
const std::array<std::string_view, 8>& trust_names() {
  static const auto names = names_of<PeerTrust, 8>(openpgp::peer_trust_name);
  return names;
}
const std::array<std::string_view, 6>& source_names() {
  static const auto names = names_of<KeySource, 6>(openpgp::key_source_wire_name);
  return names;
}
const std::array<std::string_view, 2>& prefer_names() {
  static const auto names = names_of<PreferEncrypt, 2>(openpgp::prefer_encrypt_wire_name);
  return names;
}

// "Name", {"Name": null} or the variant's index.
template <class Enum, std::size_t N>
Read<Enum> read_enum_value(const Json& value, const std::array<std::string_view, N>& names, std::string_view field) {
  // For an audit action, 2 gives peer_key_imported and 5 is out of range. A negative number
  // doesn't fit the unsigned type and gets the same error.
  if (value.is_number_unsigned() || value.is_number_integer()) {
    auto index = json::read_int<std::uint64_t>(value);
    if (!index || *index >= N) {
      return std::unexpected("invalid value: variant index out of range in field `" + std::string(field) + "`");
    }
    return static_cast<Enum>(*index);
  }
  auto index = json::read_enum(value, names);
  if (!index) return std::unexpected(index.error() + " in field `" + std::string(field) + "`");
  return static_cast<Enum>(*index);
}

template <class Enum, std::size_t N>
Read<Enum> required_enum(const json::ObjectReader& reader, std::string_view field,
                         const std::array<std::string_view, N>& names) {
  auto value = reader.required_value(field);
  if (!value) return std::unexpected(value.error());
  return read_enum_value<Enum>(**value, names, field);
}

// One bad field fails the peer and with it the whole file. Whether the address and key are usable
// is not tested here; ensure_pgp_engine does that later and skips just the peer concerned.
Read<PersistedPeer> read_peer(const Json& value) {
  auto reader = json::ObjectReader::open(value, kPeerFields, "PersistedPeer");
  if (!reader) return std::unexpected(reader.error());
  PersistedPeer peer;
  auto address = reader->required_string("address");
  if (!address) return std::unexpected(address.error());
  auto public_key = reader->required_string("public_key");
  if (!public_key) return std::unexpected(public_key.error());
  auto trust = required_enum<PeerTrust>(*reader, "trust", trust_names());
  if (!trust) return std::unexpected(trust.error());
  auto source = required_enum<KeySource>(*reader, "source", source_names());
  if (!source) return std::unexpected(source.error());
  auto first_seen = reader->required_int<std::int64_t>("first_seen");
  if (!first_seen) return std::unexpected(first_seen.error());
  auto prefer = required_enum<PreferEncrypt>(*reader, "prefer_encrypt", prefer_names());
  if (!prefer) return std::unexpected(prefer.error());
  peer.address = std::move(*address);
  peer.public_key = std::move(*public_key);
  peer.trust = *trust;
  peer.source = *source;
  peer.first_seen = *first_seen;
  peer.prefer_encrypt = *prefer;
  return peer;
}

// An empty peers list is accepted, a missing one is not. The key block is taken as text without
// looking inside it.
Read<PersistedPgpAccount> read_account(const Json& value) {
  auto reader = json::ObjectReader::open(value, kAccountFields, "PersistedPgpAccount");
  if (!reader) return std::unexpected(reader.error());
  PersistedPgpAccount account;
  auto id = reader->required_string("account_id");
  if (!id) return std::unexpected(id.error());
  auto secret = reader->required_string("encrypted_secret_key");
  if (!secret) return std::unexpected(secret.error());
  auto peers = reader->required_value("peers");
  if (!peers) return std::unexpected(peers.error());
  if (!(*peers)->is_array()) return std::unexpected(json::invalid_type(**peers, "a sequence"));
  for (const Json& element : **peers) {
    auto peer = read_peer(element);
    if (!peer) return std::unexpected(peer.error());
    account.peers.push_back(std::move(*peer));
  }
  account.account_id = std::move(*id);
  account.encrypted_secret_key = std::move(*secret);
  return account;
}

// Sequence numbers are not compared with their neighbours; append_audit_entry simply continues
// from the last one in the list.
Read<PersistedPgpAuditEntry> read_audit_entry(const Json& value) {
  auto reader = json::ObjectReader::open(value, kAuditFields, "PersistedPgpAuditEntry");
  if (!reader) return std::unexpected(reader.error());
  auto sequence = reader->required_uint<std::uint64_t>("sequence");
  if (!sequence) return std::unexpected(sequence.error());
  auto at_unix = reader->required_int<std::int64_t>("at_unix");
  if (!at_unix) return std::unexpected(at_unix.error());
  auto id = reader->required_string("account_id");
  if (!id) return std::unexpected(id.error());
  auto action = required_enum<AuditAction>(*reader, "action", kActionNames);
  if (!action) return std::unexpected(action.error());
  return PersistedPgpAuditEntry{*sequence, *at_unix, std::move(*id), *action};
}

// Serves both the accounts member of a store and a file that is nothing but a list of accounts.
Read<std::vector<PersistedPgpAccount>> read_accounts(const Json& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<PersistedPgpAccount> accounts;
  for (const Json& element : value) {
    auto account = read_account(element);
    if (!account) return std::unexpected(account.error());
    accounts.push_back(std::move(*account));
  }
  return accounts;
}

// Object form (every member optional) or an array of 0 to 3 elements.
Read<PersistedPgpStore> read_store(const Json& value) {
  // A pointer left null means that the member was not given, and the store then keeps its default
  // for it.
  const Json* version = nullptr;
  const Json* accounts = nullptr;
  const Json* audit = nullptr;
  if (value.is_object()) {
    auto reader = json::ObjectReader::open(value, kStoreFields, "PersistedPgpStore");
    if (!reader) return std::unexpected(reader.error());
    version = reader->find("version");
    accounts = reader->find("accounts");
    audit = reader->find("audit");
  } else if (value.is_array()) {
    // So [] gives a default store, [1] sets only the version, and a fourth element is an error.
    if (value.size() > kStoreFields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct PersistedPgpStore with at most 3 elements");
    }
    if (value.size() > 0) version = &value[0];
    if (value.size() > 1) accounts = &value[1];
    if (value.size() > 2) audit = &value[2];
  } else {
    return std::unexpected(json::invalid_type(value, "struct PersistedPgpStore"));
  }
  PersistedPgpStore store;
  if (version != nullptr) {
    // The number has to fit in 8 bits but is not compared with a supported version; it is kept and
    // written back at the next save.
    auto v = json::read_int<std::uint8_t>(*version);
    if (!v) return std::unexpected(v.error() + " in field `version`");
    store.version = *v;
  }
  if (accounts != nullptr) {
    auto list = read_accounts(*accounts);
    if (!list) return std::unexpected(list.error());
    store.accounts = std::move(*list);
  }
  if (audit != nullptr) {
    if (!audit->is_array()) return std::unexpected(json::invalid_type(*audit, "a sequence"));
    for (const Json& element : *audit) {
      auto entry = read_audit_entry(element);
      if (!entry) return std::unexpected(entry.error());
      store.audit.push_back(std::move(*entry));
    }
  }
  return store;
}

// Writes the enums through the same functions that trust_names, source_names and prefer_names are
// built from, so whatever is written here can be read back.
Json peer_to_json(const PersistedPeer& peer) {
  Json object = Json::object();
  object["address"] = peer.address;
  object["public_key"] = peer.public_key;
  object["trust"] = std::string(openpgp::peer_trust_name(peer.trust));
  object["source"] = std::string(openpgp::key_source_wire_name(peer.source));
  object["first_seen"] = peer.first_seen;
  object["prefer_encrypt"] = std::string(openpgp::prefer_encrypt_wire_name(peer.prefer_encrypt));
  return object;
}

// Carries only the short code; the underlying text goes to log_failure.
MailError storage_error(std::string_view code) {
  return with_diagnostic(new_mail_error(MailErrorKind::StorageFailure), code);
}

void log_failure(std::string_view code, const std::string& text) {
  log::error(kPgpStoreLogTarget, code, {{"error", text}});
}

}  // namespace

// The value is used as an index without a test, so it must be one of the enum's five.
std::string_view audit_action_name(AuditAction value) { return kActionNames[static_cast<std::size_t>(value)]; }

std::expected<PersistedPgpStore, std::string> parse_stored_pgp_file(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  // The store form is tried first. A list such as [{"account_id": ...}] is also an array, but its
  // first element is then read as the version, fails as a number, and the text falls through to
  // the account list below. An empty list already matches here.
  if (auto store = read_store(*value)) return store;
  if (value->is_array()) {
    if (auto accounts = read_accounts(*value)) {
      PersistedPgpStore store;
      store.accounts = std::move(*accounts);
      return store;
    }
  }
  // Replaces the messages of both attempts, so the log does not tell which field was at fault.
  return std::unexpected(std::string("data did not match any variant of untagged enum StoredPgpFile"));
}

// Writes the object form whatever form was read, so a file that was a bare account list becomes a
// full store at its next save.
std::expected<std::string, std::string> pgp_store_to_text(const PersistedPgpStore& store) {
  Json root = Json::object();
  root["version"] = store.version;
  Json accounts = Json::array();
  for (const PersistedPgpAccount& account : store.accounts) {
    Json object = Json::object();
    object["account_id"] = account.account_id;
    object["encrypted_secret_key"] = account.encrypted_secret_key;
    Json peers = Json::array();
    for (const PersistedPeer& peer : account.peers) peers.push_back(peer_to_json(peer));
    object["peers"] = std::move(peers);
    accounts.push_back(std::move(object));
  }
  root["accounts"] = std::move(accounts);
  Json audit = Json::array();
  for (const PersistedPgpAuditEntry& entry : store.audit) {
    Json object = Json::object();
    object["sequence"] = entry.sequence;
    object["at_unix"] = entry.at_unix;
    object["account_id"] = entry.account_id;
    object["action"] = std::string(audit_action_name(entry.action));
    audit.push_back(std::move(object));
  }
  root["audit"] = std::move(audit);
  return json::write_pretty(root);
}

PgpKeyStore::PgpKeyStore(std::filesystem::path path, std::shared_ptr<AppLockHolder> applock, PersistedPgpStore store)
    : path_(std::move(path)), applock_(std::move(applock)), store_(std::move(store)) {}

// Returns a copy made under the mutex, so the caller can use it while others commit, and changes
// to it do not reach the store. If an id occurs twice, the first record is used, as in the saves.
std::optional<PersistedPgpAccount> PgpKeyStore::clone_pgp_account(std::string_view account_id) const {
  std::lock_guard lock(mutex_);
  for (const PersistedPgpAccount& account : store_.accounts) {
    if (account.account_id == account_id) return account;
  }
  return std::nullopt;
}

// Copies the whole record for the test. The answer may be out of date once the mutex is released,
// which is why ensure_pgp_engine asks again under the creation lock.
bool PgpKeyStore::has_account(std::string_view account_id) const { return clone_pgp_account(account_id).has_value(); }

// Returns the mutex unlocked, for the caller to hold. The map's own mutex is held only for the
// lookup, so creating one account's key does not block another's.
std::mutex& PgpKeyStore::creation_lock(std::string_view account_id) {
  std::lock_guard lock(creation_locks_mutex_);
  auto it = creation_locks_.find(account_id);
  if (it == creation_locks_.end()) {
    // Held through a pointer, so the mutex stays where it is when the map changes and references
    // given out earlier remain valid.
    it = creation_locks_.emplace(std::string(account_id), std::make_unique<std::mutex>()).first;
  }
  return *it->second;
}

// Copies everything under one lock, so the accounts and the audit list belong to the same moment.
PersistedPgpStore PgpKeyStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return store_;
}

// Any failure here returns an error and no store, so nothing can be committed over a file that
// could not be read in full.
Result<std::shared_ptr<PgpKeyStore>> load_pgp_store(const std::filesystem::path& data_dir,
                                                    std::shared_ptr<AppLockHolder> applock) {
  if (auto made = create_private_directories(data_dir); !made) {
    log_failure("pgp.create_dir_failed", made.error());
    return std::unexpected(storage_error("pgp.create_dir_failed"));
  }
  std::filesystem::path path = data_dir / "pgp.json";
  auto text = read_file_if_exists(path);
  if (!text) {
    // Anything but "does not exist" ends start-up: an empty store would be
    // saved over the secret keys at the next commit.
    log_failure("pgp.read_failed", text.error());
    return std::unexpected(storage_error("pgp.read_failed"));
  }
  // Stays at its defaults when the file does not exist, as on a first start.
  PersistedPgpStore store;
  if (text->has_value()) {
    if (!is_valid_utf8(**text)) {
      log_failure("pgp.read_failed", "stream did not contain valid UTF-8");
      return std::unexpected(storage_error("pgp.read_failed"));
    }
    // Text that can't be parsed is an error for the same reason as a failed read: going on with an
    // empty store would overwrite the keys.
    auto parsed = parse_stored_pgp_file(**text);
    if (!parsed) {
      log_failure("pgp.parse_failed", parsed.error());
      return std::unexpected(storage_error("pgp.parse_failed"));
    }
    store = std::move(*parsed);
  }
  return std::make_shared<PgpKeyStore>(std::move(path), std::move(applock), std::move(store));
}

// Takes only the path from key_store and writes the store passed beside it. The memory held by
// key_store is not changed, so the caller has to bring the two into line.
Result<void> save_pgp_store(const PgpKeyStore& key_store, const PersistedPgpStore& store) {
  auto text = pgp_store_to_text(store);
  if (!text) {
    log_failure("pgp.serialise_failed", text.error());
    return std::unexpected(storage_error("pgp.serialise_failed"));
  }
  auto written = write_file_atomically(key_store.path(), *text);
  if (written) return {};
  const AtomicWriteFailure& failure = written.error();
  // Each failed step has its own code, so the caller's error shows how far the write got.
  switch (failure.step) {
    case AtomicWriteStep::Write:
      log_failure("pgp.write_failed", failure.text);
      return std::unexpected(storage_error("pgp.write_failed"));
    case AtomicWriteStep::Sync:
      log_failure("pgp.sync_failed", failure.text);
      return std::unexpected(storage_error("pgp.sync_failed"));
    case AtomicWriteStep::Rename:
      log_failure("pgp.rename_failed", failure.text);
      return std::unexpected(storage_error("pgp.rename_failed"));
    case AtomicWriteStep::ParentMissing:
      return std::unexpected(storage_error("pgp.parent_missing"));
    case AtomicWriteStep::DirectorySync:
      log_failure("pgp.directory_sync_failed", failure.text);
      return std::unexpected(storage_error("pgp.directory_sync_failed"));
  }
  // Reached only by a step value outside the enum's list.
  return std::unexpected(storage_error("pgp.write_failed"));
}

// A clock set before 1970 gives 0, so callers may cast the result to an unsigned type.
std::int64_t unix_now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// Numbers the entry from the last one, not from the length of the list: after sequence 41 comes
// 42, even if only ten entries are present. An empty list starts at 1.
Result<void> append_audit_entry(PersistedPgpStore& store, std::string_view account_id, AuditAction action) {
  std::uint64_t sequence = 1;
  if (!store.audit.empty()) {
    const std::uint64_t last = store.audit.back().sequence;
    // Adding 1 to the largest value would wrap to 0 and break the rising order, so the entry is
    // refused and the list left as it was.
    if (last == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(storage_error("pgp.audit_sequence_overflow"));
    }
    sequence = last + 1;
  }
  store.audit.push_back(PersistedPgpAuditEntry{sequence, unix_now_seconds(), std::string(account_id), action});
  return {};
}

// Writes the account's record as well as the audit entry. The audit entry uses account_id and the
// record is found by its own id, so both have to name the same account.
Result<void> append_pgp_audit(PgpKeyStore& key_store, std::string_view account_id, AuditAction action,
                              PersistedPgpAccount record) {
  return key_store.commit([&](PersistedPgpStore& copy) -> Result<void> {
    bool replaced = false;
    for (PersistedPgpAccount& account : copy.accounts) {
      if (account.account_id == record.account_id) {
        account.encrypted_secret_key = record.encrypted_secret_key;
        // Replaces the list as a whole instead of merging as save_pgp_identity does, so the record
        // passed in must contain every peer that is to remain.
        account.peers = record.peers;
        replaced = true;
        break;
      }
    }
    // An unknown account is added whatever the action, whereas save_pgp_identity accepts that only
    // for IdentityCreated.
    if (!replaced) copy.accounts.push_back(record);
    return append_audit_entry(copy, account_id, action);
  });
}

}  // namespace larkspine::mail::desktop
