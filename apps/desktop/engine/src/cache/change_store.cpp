/*
 * Queues mail changes for later replay and applies the outcome of changes the server took, both to
 * the cached message row and to the queue. Store failures are logged here rather than passed up as
 * errors; only enqueueing tells its caller, through a bool. Dropping superseded changes pairs each
 * queued change with an outcome by message id and then lets supersedes decide, so an unrelated
 * flag change on the same message stays queued.
 */
#include "cache/change_store.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>

#include <limits>
#include <map>
#include <type_traits>
#include <variant>

namespace larkspine::mail::desktop {

namespace {

std::string error_text(const MailError& error) { return error.diagnostic.value_or(format_mail_error(error)); }

// Whether the queued change is undone by `outcome` (of the same message).
bool supersedes(const MessageOutcome& outcome, const store::LocalChange& change) {
  if (outcome.removed) return true;
  const auto* set_flag = std::get_if<store::change::SetFlag>(&change);
  if (set_flag == nullptr) return false;
  // What counts is that the outcome names the flag, not its value: an outcome with seen = false
  // also supersedes a queued \Seen change. The flag name is compared without regard to ASCII case.
  return (outcome.seen && ascii_iequals(set_flag->flag, "\\Seen")) ||
         (outcome.flagged && ascii_iequals(set_flag->flag, "\\Flagged")) ||
         (outcome.answered && ascii_iequals(set_flag->flag, "\\Answered"));
}

}  // namespace

bool enqueue_change(const store::ChangeQueueStore& store, const Uuid& account_id, const store::LocalChange& change,
                    std::int64_t created_at) {
  auto queued = store::enqueue_change(store, account_id, change, created_at);
  if (queued) return true;
  log::warn(kCacheLogTarget, "change_store.enqueue_failed", {{"error", error_text(queued.error())}});
  return false;
}

std::optional<Uuid> changed_message(const store::LocalChange& change) {
  return std::visit(
      [](const auto& variant) -> std::optional<Uuid> {
        using T = std::decay_t<decltype(variant)>;
        // The branch is chosen at compile time because the alternatives not listed here need not
        // have a message_id member at all.
        if constexpr (std::is_same_v<T, store::change::SetFlag> || std::is_same_v<T, store::change::Move> ||
                      std::is_same_v<T, store::change::Copy> || std::is_same_v<T, store::change::Delete> ||
                      std::is_same_v<T, store::change::SaveDraft>) {
          return variant.message_id;
        } else {
          return std::nullopt;
        }
      },
      change);
}

void cache_outcome(const store::MessagesStore& messages, const store::MessageRecord& row, const MessageOutcome& outcome,
                   std::int64_t now) {
  Result<void> written;
  // Removal takes precedence: flags named in the same outcome are then not written.
  if (outcome.removed) {
    written = store::mark_message_deleted(messages, row.id, now);
  } else {
    Flags flags = row.flags;
    if (outcome.seen) flags.seen = *outcome.seen;
    if (outcome.flagged) flags.flagged = *outcome.flagged;
    if (outcome.answered) flags.answered = *outcome.answered;
    // Nothing is written when the flags already match, so the row is not touched with a new time.
    if (flags == row.flags) return;
    written = store::set_cached_flags(messages, row.id, flags, now);
  }
  if (!written) {
    log::warn(kCacheLogTarget, "change_store.cache_update_failed", {{"error", error_text(written.error())}});
  }
}

void drop_superseded_changes(const store::ChangeQueueStore& store, const Uuid& account_id,
                             std::span<const MessageOutcome> outcomes, std::int64_t at) {
  if (outcomes.empty()) return;
  // Every row of the account, retired ones included: a retired change is
  // superseded as well and must not linger.
  auto pending = store::pending_changes(store, account_id, std::numeric_limits<std::uint32_t>::max(),
                                        std::numeric_limits<std::uint32_t>::max());
  if (!pending) {
    log::warn(kCacheLogTarget, "change_store.pending_failed", {{"error", error_text(pending.error())}});
    return;
  }
  if (pending->empty()) return;
  std::map<Uuid, const MessageOutcome*> by_message;
  // If two outcomes name the same message, the later one in the span wins. The map points into
  // outcomes, which outlives it.
  for (const MessageOutcome& outcome : outcomes) by_message[outcome.message_id] = &outcome;
  for (const store::QueuedChange& queued : *pending) {
    // A change queued after the server change is newer than it and has to survive: with at = 100,
    // one created at 100 is considered and one at 101 is kept.
    if (queued.created_at > at) continue;
    const auto message = changed_message(queued.change);
    if (!message) continue;
    const auto found = by_message.find(*message);
    if (found == by_message.end() || !supersedes(*found->second, queued.change)) continue;
    if (auto dropped = store::resolve_change(store, queued.id); !dropped) {
      log::warn(kCacheLogTarget, "change_store.resolve_failed", {{"error", error_text(dropped.error())}});
    } else {
      log::info(kCacheLogTarget, "change_store.superseded_change_dropped");
    }
  }
}

}  // namespace larkspine::mail::desktop
