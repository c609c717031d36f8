// The replay of the changes queued while the server could not be reached.

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include "model/failure.hpp"
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/store/change_queue.hpp>
#include <larkspine/mail/store/messages.hpp>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "background_sync/background_sync.hpp"
#include "cache/change_store.hpp"
#include "imap_ops/server_changes.hpp"
#include "imap_ops/drafts.hpp"
#include "imap_ops/server_checks.hpp"
#include "usecases/drafts.hpp"

namespace larkspine::mail::desktop::background_sync {

namespace {

// Where a message change goes on the server, and the stored row it names.
struct ChangeTarget {
  std::string mailbox;
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> uid_validity;
  store::MessageRecord message;
};

MailError replay_error(std::string_view diagnostic) {
  return with_diagnostic(new_mail_error(MailErrorKind::MailboxStateInvalid), diagnostic);
}

// The UIDVALIDITY the queuing command was given; none in rows queued without it.
std::optional<std::uint32_t> expected_of(const store::LocalChange& change) {
  if (const auto* set_flag = std::get_if<store::change::SetFlag>(&change)) return set_flag->expected_uid_validity;
  if (const auto* move = std::get_if<store::change::Move>(&change)) return move->expected_uid_validity;
  if (const auto* deleted = std::get_if<store::change::Delete>(&change)) return deleted->expected_uid_validity;
  return std::nullopt;
}

std::optional<ChangeTarget> resolve_target(const state::AppState& state, const store::LocalChange& change) {
  const auto message_id = changed_message(change);
  if (!message_id) return std::nullopt;
  auto message = store::get_message(state.messages, *message_id);
  if (!message) {
    log::debug(kCacheLogTarget, "message_cache.get_missing", {{"error", format_mail_error(message.error())}});
    return std::nullopt;
  }
  if (!message->remote_uid) return std::nullopt;
  auto mailbox = get_cached_mailbox(state.mailboxes, message->mailbox_id);
  if (!mailbox) return std::nullopt;
  // The value the change was queued with; one queued without (or with 0, as
  // earlier versions queued from a list read from the store) falls back to
  // the value recorded for the mailbox, which the stored row's UID belongs
  // to: a new UIDVALIDITY takes the stored UIDs away.
  auto expected = expected_of(change);
  if (expected.value_or(0) == 0) expected = mailbox->uid_validity;
  return ChangeTarget{mailbox->remote_identifier, *message->remote_uid, expected, std::move(*message)};
}

asio::awaitable<Result<void>> apply_change(const state::AppState& state, const policy::ServerLogin& login,
                                           const policy::TlsTrust& trust, const store::LocalChange& change,
                                           const ChangeTarget& target) {
  // Copy and SaveDraft are never sent.
  if (std::holds_alternative<store::change::Copy>(change) || std::holds_alternative<store::change::SaveDraft>(change)) {
    co_return std::unexpected(replay_error("change.kind_not_replayable"));
  }
  std::optional<std::string> destination;
  if (const auto* move = std::get_if<store::change::Move>(&change)) {
    auto row = get_cached_mailbox(state.mailboxes, move->to_mailbox_id);
    if (!row) co_return std::unexpected(replay_error("change.destination_folder_unknown"));
    destination = row->remote_identifier;
  }
  // Without an expected UIDVALIDITY the change is refused here, never checked
  // against whatever the server holds now.
  if (!target.uid_validity) co_return std::unexpected(replay_error("change.uid_validity_unknown"));

  if (const auto* set_flag = std::get_if<store::change::SetFlag>(&change)) {
    // Only the named flag changes; the message's other flags stay as other clients left them.
    if (!imap_ops::system_flag_named(set_flag->flag)) {
      co_return std::unexpected(replay_error("change.kind_not_replayable"));
    }
    co_return co_await imap_ops::set_message_flag(login, trust, target.uid_validity, target.mailbox, target.uid,
                                                  set_flag->flag, set_flag->value);
  }
  if (destination) {
    co_return co_await imap_ops::move_message(login, trust, target.uid_validity, target.mailbox, target.uid,
                                              std::move(*destination), target.message.message_id_header);
  }
  auto deleted = co_await imap_ops::delete_message(login, trust, target.uid_validity, target.mailbox, target.uid,
                                                   target.message.message_id_header);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return Result<void>{};
}

// A failure that says nothing about the change itself: the server out of
// reach, or the account's login or TLS refused (the user's to mend). The
// error is kept, the attempt is not counted and the account's later changes
// wait for the next pass, so no outage or expired password retires them.
bool ends_replay(const MailError& error) { return fails_only_for_now(error) || refused_login_or_tls(error); }

// What a replayed change made of its message, for the cached row.
MessageOutcome outcome_of(const store::LocalChange& change, const Uuid& message_id) {
  MessageOutcome outcome{.message_id = message_id};
  if (const auto* set_flag = std::get_if<store::change::SetFlag>(&change)) {
    if (ascii_iequals(set_flag->flag, "\\Seen")) outcome.seen = set_flag->value;
    if (ascii_iequals(set_flag->flag, "\\Flagged")) outcome.flagged = set_flag->value;
    if (ascii_iequals(set_flag->flag, "\\Answered")) outcome.answered = set_flag->value;
  } else {
    outcome.removed = true;
  }
  return outcome;
}

}  // namespace

asio::awaitable<std::uint32_t> replay_changes(Engine& engine, const Account& account, const SecretText& password) {
  auto account_id = parse_account_id(account.id);
  if (!account_id) co_return 0;
  const LoadedAccount loaded{account, *account_id, password};
  co_return co_await replay_changes(engine, loaded);
}

asio::awaitable<std::uint32_t> replay_changes(Engine& engine, const LoadedAccount& account) {
  auto state = engine.state();
  if (!state) co_return 0;
  auto pending =
      store::pending_changes(state->change_queue, account.id, store::kReplayAttemptBound, store::kReplayRowLimit);
  if (!pending) {
    log::warn(kCacheLogTarget, "change_store.pending_failed", {{"error", format_mail_error(pending.error())}});
    co_return 0;
  }
  if (pending->empty()) co_return 0;

  const policy::ServerLogin login = imap_params_for_account(account.account, account.secret);
  const policy::TlsTrust trust = engine.server_trust().imap;
  std::uint32_t applied = 0;
  for (const store::QueuedChange& queued : *pending) {
    if (std::holds_alternative<store::change::RemoveReplacedDraft>(queued.change)) {
      // A draft replaced by a save that was cut off: removed once its
      // replacement is there, kept otherwise; unconfirmed, it waits.
      auto settled = co_await imap_ops::settle_replaced_draft(login, trust, removal_of(queued.change));
      if (settled && *settled) {
        if (auto resolved = store::resolve_change(state->change_queue, queued.id); !resolved) {
          log::warn(kCacheLogTarget, "change_store.resolve_failed", {{"error", format_mail_error(resolved.error())}});
        }
        ++applied;
      } else if (!settled && ends_replay(settled.error())) {
        (void)store::record_change_error(state->change_queue, queued.id, settled.error());
        break;
      } else {
        (void)store::record_change_failure(state->change_queue, queued.id,
                                           settled ? replay_error("draft.removal_unconfirmed") : settled.error());
      }
      continue;
    }
    const auto target = resolve_target(*state, queued.change);
    if (!target) {
      (void)store::record_change_failure(state->change_queue, queued.id, replay_error("change.target_not_resolvable"));
      continue;
    }
    auto outcome = co_await apply_change(*state, login, trust, queued.change, *target);
    if (outcome) {
      const std::int64_t now = engine.clock().unix_seconds();
      cache_outcome(state->messages, target->message, outcome_of(queued.change, target->message.id), now);
      if (auto resolved = store::resolve_change(state->change_queue, queued.id); !resolved) {
        log::warn(kCacheLogTarget, "change_store.resolve_failed", {{"error", format_mail_error(resolved.error())}});
      }
      ++applied;
      continue;
    }
    if (ends_replay(outcome.error())) {
      (void)store::record_change_error(state->change_queue, queued.id, outcome.error());
      break;
    }
    (void)store::record_change_failure(state->change_queue, queued.id, outcome.error());
  }
  if (applied > 0) {
    log::info(kBackgroundSyncLogTarget, "background_sync.offline_changes_replayed",
              {{"applied", std::to_string(applied)}});
  }
  co_return applied;
}

}  // namespace larkspine::mail::desktop::background_sync
