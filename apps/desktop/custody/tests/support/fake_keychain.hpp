// An in-memory keychain for tests, with failures injected per operation.
// It exists only in the test support library: the application cannot select it.
#pragma once

#include <larkspine/mail/desktop/credentials.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace larkspine::mail::desktop::testing {

class FakeKeychainBackend final : public KeychainBackend {
 public:
  std::expected<std::optional<std::vector<std::uint8_t>>, KeychainFailure> find(std::string_view service,
                                                                                std::string_view account) override;
  std::expected<void, KeychainFailure> store(std::string_view service, std::string_view account,
                                             std::span<const std::uint8_t> secret) override;
  std::expected<void, KeychainFailure> remove(std::string_view service, std::string_view account) override;
  std::expected<std::vector<std::string>, KeychainFailure> list_accounts(std::string_view service) override;

  // Direct access to the items of kKeychainService, bypassing injected failures.
  void put(std::string_view account, std::string_view text);
  [[nodiscard]] std::optional<std::string> get(std::string_view account) const;
  [[nodiscard]] std::set<std::string> accounts() const;

  // Failure injection. Each names the failure text handed back.
  void fail_find(bool on) {
    std::lock_guard l(mutex_);
    fail_find_ = on;
  }
  void fail_store(bool on) {
    std::lock_guard l(mutex_);
    fail_store_ = on;
  }
  void fail_remove(bool on) {
    std::lock_guard l(mutex_);
    fail_remove_ = on;
  }
  void fail_list(bool on) {
    std::lock_guard l(mutex_);
    fail_list_ = on;
  }
  // Lets `n` stores succeed, then fails every further one.
  void fail_store_after(int n) {
    std::lock_guard l(mutex_);
    stores_left_ = n;
  }
  // Stores report success but keep nothing.
  void drop_stores(bool on) {
    std::lock_guard l(mutex_);
    drop_stores_ = on;
  }
  // Stores keep `tamper(secret)` instead of the secret.
  void tamper_stores(std::function<std::string(std::string)> tamper) {
    std::lock_guard l(mutex_);
    tamper_ = std::move(tamper);
  }

  [[nodiscard]] int store_calls() const {
    std::lock_guard l(mutex_);
    return store_calls_;
  }
  [[nodiscard]] int find_calls() const {
    std::lock_guard l(mutex_);
    return find_calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items_;
  bool fail_find_ = false;
  bool fail_store_ = false;
  bool fail_remove_ = false;
  bool fail_list_ = false;
  int stores_left_ = -1;
  bool drop_stores_ = false;
  std::function<std::string(std::string)> tamper_;
  int store_calls_ = 0;
  int find_calls_ = 0;
};

struct FakeKeychain {
  std::shared_ptr<FakeKeychainBackend> backend = std::make_shared<FakeKeychainBackend>();
  std::shared_ptr<Keychain> keychain = std::make_shared<Keychain>(backend);
};

}  // namespace larkspine::mail::desktop::testing
