// Secret Service backend of the keychain (libsecret). A lookup reports
// "missing" only when the service answered, the default collection exists
// and is unlocked, and no item matched: an unreachable service, a locked
// collection or a daemon without a login collection must never look like an
// empty keychain, or start-up would create a new database key.
#include <larkspine/mail/desktop/credentials.hpp>

#include <libsecret/secret.h>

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

KeychainFailure failure_from(GError* raw, std::string_view step) {
  std::unique_ptr<GError, GErrorFree> error(raw);
  std::string text(step);
  if (error) {
    text += ": ";
    text += error->message;
  }
  return KeychainFailure{std::move(text)};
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
    return std::unexpected(KeychainFailure{"the keyring has no default collection"});
  }
  if (secret_collection_get_locked(collection.get())) {
    return std::unexpected(KeychainFailure{"the default keyring collection is locked"});
  }
  return {};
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
      return std::unexpected(KeychainFailure{"the keychain item is locked"});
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
      return std::unexpected(failure_from(error, "keychain store failed"));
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
        return std::unexpected(KeychainFailure{"a keychain item of the service is locked"});
      }
      std::unique_ptr<GHashTable, HashUnref> item_attributes(secret_item_get_attributes(item));
      if (!item_attributes) continue;
      const auto* account = static_cast<const char*>(g_hash_table_lookup(item_attributes.get(), "account"));
      if (account != nullptr) accounts.insert(account);
    }
    return std::vector<std::string>(accounts.begin(), accounts.end());
  }
};

}  // namespace

std::shared_ptr<KeychainBackend> new_secret_service_backend() { return std::make_shared<SecretServiceBackend>(); }

}  // namespace larkspine::mail::desktop
