// Secret Service backend of the keychain (libsecret). A lookup reports
// "missing" only when the service answered, the default collection exists
// and is unlocked, and no item matched: an unreachable service, a locked
// collection or a daemon without a login collection must never look like an
// empty keychain, or start-up would create a new database key.
#include <larkspine/mail/desktop/credentials.hpp>

#include <libsecret/secret.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {
namespace {

const SecretSchema* keychain_schema() {
  // DONT_MATCH_NAME: items are found by service and account alone.
  static const SecretSchema schema = {"com.larkspine.mail.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

// What a D-Bus or service error says of the keyring.
KeyringState state_of(const GError* error) {
  if (error == nullptr) return KeyringState::Unknown;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_FAILED:
        return KeyringState::NoService;
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return KeyringState::NotAnswering;
      default:
        return KeyringState::Unknown;
    }
  }
  if (error->domain == G_IO_ERROR) {
    if (error->code == G_IO_ERROR_TIMED_OUT) return KeyringState::NotAnswering;
    if (error->code == G_IO_ERROR_CLOSED) return KeyringState::NoService;
    return KeyringState::Unknown;
  }
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return KeyringState::Locked;
  return KeyringState::Unknown;
}

KeychainFailure failure_from(GError* raw, std::string_view step) {
  std::unique_ptr<GError, GErrorFree> error(raw);
  std::string text(step);
  if (error) {
    text += ": ";
    text += error->message;
  }
  return KeychainFailure{std::move(text), state_of(error.get())};
}

std::unique_ptr<GHashTable, HashUnref> attributes_for(const std::string& service, const std::string& account) {
  std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  // The table borrows the strings; they outlive every call below.
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return table;
}

std::expected<std::unique_ptr<SecretService, GObjectUnref>, KeychainFailure> connect() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr || error != nullptr) {
    if (service != nullptr) g_object_unref(service);
    return std::unexpected(failure_from(error, "secret service unreachable"));
  }
  return std::unique_ptr<SecretService, GObjectUnref>(service);
}

// The default collection must exist and be unlocked before an empty search
// may be believed.
std::expected<void, KeychainFailure> require_open_default_collection(SecretService* service) {
  GError* error = nullptr;
  SecretCollection* raw =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  std::unique_ptr<SecretCollection, GObjectUnref> collection(raw);
  if (error != nullptr) {
    return std::unexpected(failure_from(error, "default collection lookup failed"));
  }
  if (!collection) {
    return std::unexpected(KeychainFailure{"the keyring has no default collection", KeyringState::NoDefaultCollection});
  }
  if (secret_collection_get_locked(collection.get())) {
    return std::unexpected(KeychainFailure{"the default keyring collection is locked", KeyringState::Locked});
  }
  return {};
}

// The bus name whose owner holds the turn to create the database key. The
// session bus is the one the Secret Service is reached on, so every process
// that shares the keyring shares the name; the bus releases it when its owner
// ends, however it ends.
constexpr const char* kCreationLockName = "com.larkspine.mail.KeyCreation";
// Far longer than the few calls made under it; a holder stuck longer than
// this is a fault, not a turn to wait for.
std::atomic<guint> creation_lock_wait_seconds{120};

// A private connection to the session bus that owns kCreationLockName;
// closing it gives the name back (and leaves the queue, if still in it).
class BusNameLock final : public KeychainCreationLock {
 public:
  explicit BusNameLock(GDBusConnection* connection) : connection_(connection) {}
  ~BusNameLock() override {
    (void)g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  BusNameLock(const BusNameLock&) = delete;
  BusNameLock& operator=(const BusNameLock&) = delete;

 private:
  GDBusConnection* connection_;
};

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

std::expected<std::unique_ptr<KeychainCreationLock>, KeychainFailure> take_creation_lock() {
  // Its own context: the signal that hands over the name is dispatched
  // here and nowhere else, whatever loop the calling thread runs.
  std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  struct PopContext {
    GMainContext* context;
    ~PopContext() { g_main_context_pop_thread_default(context); }
  } pop{context.get()};

  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return std::unexpected(failure_from(error, "session bus unreachable"));
  GDBusConnection* raw = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (raw == nullptr) return std::unexpected(failure_from(error, "session bus unreachable"));
  auto lock = std::make_unique<BusNameLock>(raw);

  bool acquired = false;
  const guint subscription = g_dbus_connection_signal_subscribe(
      raw, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameAcquired", "/org/freedesktop/DBus", kCreationLockName,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer flag) {
        *static_cast<bool*>(flag) = true;
      },
      &acquired, nullptr);
  // Queued behind the owner when there is one (no flags: wait in line).
  GVariant* reply = g_dbus_connection_call_sync(
      raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kCreationLockName, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    g_dbus_connection_signal_unsubscribe(raw, subscription);
    return std::unexpected(failure_from(error, "the key creation turn could not be asked for"));
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  constexpr guint32 kPrimaryOwner = 1;
  constexpr guint32 kInQueue = 2;
  if (answer == kInQueue) {
    bool timed_out = false;
    GSource* timeout = g_timeout_source_new_seconds(creation_lock_wait_seconds.load());
    g_source_set_callback(
        timeout,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timeout, context.get());
    while (!acquired && !timed_out && !g_dbus_connection_is_closed(raw)) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    if (!acquired) {
      g_dbus_connection_signal_unsubscribe(raw, subscription);
      return std::unexpected(KeychainFailure{"the key creation turn did not come", KeyringState::CreationTurnHeld});
    }
  } else if (answer != kPrimaryOwner) {
    g_dbus_connection_signal_unsubscribe(raw, subscription);
    return std::unexpected(KeychainFailure{"the key creation turn was refused by the bus"});
  }
  g_dbus_connection_signal_unsubscribe(raw, subscription);
  return lock;
}

class SecretServiceBackend final : public KeychainBackend {
 public:
  std::expected<std::optional<std::vector<std::uint8_t>>, KeychainFailure> find(
      std::string_view service_name, std::string_view account_name) override {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    const std::string service_text(service_name);
    const std::string account_text(account_name);
    auto attributes = attributes_for(service_text, account_text);

    GError* error = nullptr;
    // No SECRET_SEARCH_UNLOCK: locked items are reported, not prompted for.
    GList* raw_items = secret_service_search_sync(
        service->get(), keychain_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    std::unique_ptr<GList, ItemListFree> items(raw_items);
    if (error != nullptr) {
      return std::unexpected(failure_from(error, "keychain search failed"));
    }
    if (!items) {
      if (auto open = require_open_default_collection(service->get()); !open) {
        return std::unexpected(std::move(open.error()));
      }
      return std::optional<std::vector<std::uint8_t>>{};
    }
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) {
      return std::unexpected(KeychainFailure{"the keychain item is locked", KeyringState::Locked});
    }
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) {
      return std::unexpected(KeychainFailure{"the keychain item's secret could not be loaded"});
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    std::vector<std::uint8_t> bytes(data, data + length);
    return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
  }

  std::expected<void, KeychainFailure> store(std::string_view service_name, std::string_view account_name,
                                             std::span<const std::uint8_t> secret) override {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    const std::string service_text(service_name);
    const std::string account_text(account_name);
    auto attributes = attributes_for(service_text, account_text);
    const std::string label = service_text + ": " + account_text;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                                                    static_cast<gssize>(secret.size()), "text/plain"));
    GError* error = nullptr;
    // Replaces an item with the same attributes in the default collection.
    const gboolean stored =
        secret_service_store_sync(service->get(), keychain_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.get(), nullptr, &error);
    if (!stored || error != nullptr) {
      KeychainFailure failure = failure_from(error, "keychain store failed");
      // A collection that is gone or locked explains a refused store.
      if (failure.state == KeyringState::Unknown) {
        if (auto open = require_open_default_collection(service->get()); !open) failure.state = open.error().state;
      }
      return std::unexpected(std::move(failure));
    }
    return {};
  }

  std::expected<void, KeychainFailure> remove(std::string_view service_name, std::string_view account_name) override {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    const std::string service_text(service_name);
    const std::string account_text(account_name);
    auto attributes = attributes_for(service_text, account_text);
    GError* error = nullptr;
    // FALSE without an error means nothing matched.
    (void)secret_service_clear_sync(service->get(), keychain_schema(), attributes.get(), nullptr, &error);
    if (error != nullptr) {
      return std::unexpected(failure_from(error, "keychain delete failed"));
    }
    return {};
  }

  std::expected<std::vector<std::string>, KeychainFailure> list_accounts(std::string_view service_name) override {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    // A locked or missing default collection hides its items: no listing.
    if (auto open = require_open_default_collection(service->get()); !open) {
      return std::unexpected(std::move(open.error()));
    }
    const std::string service_text(service_name);
    std::unique_ptr<GHashTable, HashUnref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service_text.c_str()));
    GError* error = nullptr;
    // Every item, locked ones included (not prompted for), secrets not loaded.
    GList* raw_items = secret_service_search_sync(service->get(), keychain_schema(), attributes.get(),
                                                  SECRET_SEARCH_ALL, nullptr, &error);
    std::unique_ptr<GList, ItemListFree> items(raw_items);
    if (error != nullptr) {
      return std::unexpected(failure_from(error, "keychain search failed"));
    }
    std::set<std::string> accounts;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) {
        return std::unexpected(KeychainFailure{"a keychain item of the service is locked", KeyringState::Locked});
      }
      std::unique_ptr<GHashTable, HashUnref> item_attributes(secret_item_get_attributes(item));
      if (!item_attributes) continue;
      const auto* account = static_cast<const char*>(g_hash_table_lookup(item_attributes.get(), "account"));
      if (account != nullptr) accounts.insert(account);
    }
    return std::vector<std::string>(accounts.begin(), accounts.end());
  }

  std::expected<void, KeychainFailure> unlock(std::string_view service_name) override {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    // What is locked: the default collection (new items go there, and an
    // empty search is believed only when it is open) and every item of the
    // service, wherever it is kept.
    std::unique_ptr<GList, ItemListFree> locked;
    const auto add_locked = [&locked](gpointer object) { locked.reset(g_list_append(locked.release(), object)); };
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(service->get(), SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) {
      if (collection != nullptr) g_object_unref(collection);
      return std::unexpected(failure_from(error, "default collection lookup failed"));
    }
    if (collection != nullptr && secret_collection_get_locked(collection)) {
      add_locked(collection);
    } else if (collection != nullptr) {
      g_object_unref(collection);
    }
    const std::string service_text(service_name);
    std::unique_ptr<GHashTable, HashUnref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service_text.c_str()));
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        service->get(), keychain_schema(), attributes.get(), SECRET_SEARCH_ALL, nullptr, &error));
    if (error != nullptr) return std::unexpected(failure_from(error, "keychain search failed"));
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) add_locked(g_object_ref(item));
    }
    if (!locked) return {};

    // The service shows its own prompt and answers once the user did.
    const guint wanted = g_list_length(locked.get());
    GList* raw_unlocked = nullptr;
    const gint unlocked = secret_service_unlock_sync(service->get(), locked.get(), nullptr, &raw_unlocked, &error);
    std::unique_ptr<GList, ItemListFree> unlocked_objects(raw_unlocked);
    if (error != nullptr) {
      KeychainFailure failure = failure_from(error, "the keyring could not be unlocked");
      failure.state = KeyringState::Locked;
      return std::unexpected(std::move(failure));
    }
    if (unlocked < 0 || static_cast<guint>(unlocked) < wanted) {
      return std::unexpected(KeychainFailure{"the keyring stayed locked: the unlock prompt was refused or dismissed",
                                             KeyringState::Locked});
    }
    return {};
  }

  std::expected<std::unique_ptr<KeychainCreationLock>, KeychainFailure> lock_creation(std::string_view) override {
    return take_creation_lock();
  }
};

}  // namespace

void set_key_creation_wait_for_testing(std::chrono::seconds wait) {
  creation_lock_wait_seconds.store(static_cast<guint>(wait.count()));
}

std::shared_ptr<KeychainBackend> new_secret_service_backend() { return std::make_shared<SecretServiceBackend>(); }

}  // namespace larkspine::mail::desktop
