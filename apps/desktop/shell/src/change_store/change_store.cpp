/*
 * Hands one change to the store's queue and turns the result into a bool, logging a failure with
 * the error's own diagnostic or, if it has none, the formatted error.
 */
#include "change_store/change_store.hpp"

#include <larkspine/mail/core/log.hpp>

namespace larkspine::mail::desktop {

bool enqueue_change(const store::ChangeQueueStore& store, const Uuid& account_id, const store::LocalChange& change,
                    std::int64_t created_at) {
  auto queued = store::enqueue_change(store, account_id, change, created_at);
  if (queued) return true;
  log::warn(kChangeStoreLogTarget, "change_store.enqueue_failed",
            {{"error", queued.error().diagnostic.value_or(format_mail_error(queued.error()))}});
  return false;
}

}  // namespace larkspine::mail::desktop
