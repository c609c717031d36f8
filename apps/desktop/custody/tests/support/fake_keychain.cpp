/*
 * Keeps keychain items in a map keyed by service and account, so one account name under two
 * services is two separate items. The backend operations check their injected failure before
 * touching the map, which leaves the stored items as they were when a call fails. The put, get and
 * accounts helpers skip those switches, so a test can prepare or inspect items while failures are
 * on. One mutex guards the items, switches and counters together.
 */
#include "support/fake_keychain.hpp"

namespace larkspine::mail::desktop::testing {

std::expected<std::optional<std::vector<std::uint8_t>>, KeychainFailure> FakeKeychainBackend::find(
    std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so failed lookups show up in find_calls() too.
  ++find_calls_;
  if (fail_find_) return std::unexpected(KeychainFailure{"injected find failure"});
  const auto it = items_.find({std::string(service), std::string(account)});
  // A missing item is a success holding an empty optional, which callers can tell apart from a
  // failure.
  if (it == items_.end()) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(it->second);
}

std::expected<void, KeychainFailure> FakeKeychainBackend::store(std::string_view service, std::string_view account,
                                                                std::span<const std::uint8_t> secret) {
  std::lock_guard lock(mutex_);
  ++store_calls_;
  if (fail_store_) return std::unexpected(KeychainFailure{"injected store failure"});
  // A negative count means no limit. After fail_store_after(2) the count goes 2, 1, 0 over two
  // good stores, and the third fails here.
  if (stores_left_ == 0) return std::unexpected(KeychainFailure{"injected store failure"});
  if (stores_left_ > 0) --stores_left_;
  // Comes after the countdown, so a dropped store still uses up one of the allowed stores.
  if (drop_stores_) return {};
  std::string text(secret.begin(), secret.end());
  if (tamper_) text = tamper_(std::move(text));
  items_[{std::string(service), std::string(account)}] = std::vector<std::uint8_t>(text.begin(), text.end());
  return {};
}

std::expected<void, KeychainFailure> FakeKeychainBackend::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (fail_remove_) return std::unexpected(KeychainFailure{"injected delete failure"});
  // Erasing an absent key does nothing, so removing a missing item succeeds.
  items_.erase({std::string(service), std::string(account)});
  return {};
}

std::expected<std::vector<std::string>, KeychainFailure> FakeKeychainBackend::list_accounts(std::string_view service) {
  std::lock_guard lock(mutex_);
  if (fail_list_) return std::unexpected(KeychainFailure{"injected list failure"});
  std::vector<std::string> names;
  for (const auto& [key, value] : items_) {
    if (key.first == service) names.push_back(key.second);
  }
  return names;
}

void FakeKeychainBackend::put(std::string_view account, std::string_view text) {
  std::lock_guard lock(mutex_);
  items_[{std::string(kKeychainService), std::string(account)}] = std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<std::string> FakeKeychainBackend::get(std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find({std::string(kKeychainService), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

std::set<std::string> FakeKeychainBackend::accounts() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> names;
  for (const auto& [key, value] : items_) names.insert(key.second);
  return names;
}

}  // namespace larkspine::mail::desktop::testing
