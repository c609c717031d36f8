/*
 * Looks up one cached message by mailbox and UID and turns a store error into a logged warning and
 * an empty answer. A caller therefore cannot tell a failed lookup from a missing row except
 * through the log.
 */
#include "cache/lookup.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>

namespace larkspine::mail::desktop {

namespace {}

std::optional<store::MessageRecord> find_by_uid(const store::MessagesStore& messages, const Uuid& mailbox_id,
                                                std::uint32_t uid) {
  auto found = store::find_by_remote_uid(messages, mailbox_id, uid);
  if (found) return std::move(*found);
  log::warn(kCacheLogTarget, "message_cache.find_by_uid_failed",
            {{"error", found.error().diagnostic.value_or(format_mail_error(found.error()))}});
  return std::nullopt;
}

std::optional<store::MessageRecord> find_by_uid_or_removed(const store::MessagesStore& messages, const Uuid& mailbox_id,
                                                           std::uint32_t uid) {
  auto found = store::find_by_remote_uid_or_removed(messages, mailbox_id, uid);
  if (found) return std::move(*found);
  // Both lookups log under the same event name, so the log entry does not show which of them
  // failed.
  log::warn(kCacheLogTarget, "message_cache.find_by_uid_failed",
            {{"error", found.error().diagnostic.value_or(format_mail_error(found.error()))}});
  return std::nullopt;
}

}  // namespace larkspine::mail::desktop
