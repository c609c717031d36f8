#include "larkspine/mail/store/handles.hpp"
#include "sql/sealing.hpp"

namespace larkspine::mail::store {

// Schema version 1 has no rules table; the handle carries the configuration key.
RulesStore new_rules_store(DatabaseRef db, crypto::KeyView master_key) {
  return RulesStore{std::move(db), detail::derive_store_key(master_key, detail::StoreDomain::Configuration)};
}

}  // namespace larkspine::mail::store
