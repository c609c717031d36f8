// The use cases of the message changes: the server change first; on success
// the cached rows and the queue follow it, on a passing failure a
// single-message change is queued for the replay instead.

#include "usecases/changes.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include "model/failure.hpp"
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/store/change_queue.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "cache/change_store.hpp"
#include "cache/lookup.hpp"
#include "imap_ops/bulk_changes.hpp"
#include "imap_ops/server_changes.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop {

namespace {

// The recommended action of a change that failed for a reason that may pass
// but was not queued: nothing retries it, so the kind's "will be retried
// automatically" would not hold.
constexpr std::string_view kChangeNotMadeAction = "The change was not made. Try again when the server can be reached.";

// The failure a change command answers when nothing was queued.
MailError not_made(const Account& account, MailError error) {
  if (fails_only_for_now(error)) error.recommended_action = std::string(kChangeNotMadeAction);
  return provider_drift_warning(account, std::move(error));
}

// The failure that cut off a bulk move after `moved` of `selected`
// messages: it says how many were moved first, and that the rest were not.
// A bulk change cut off after some messages: how many were changed, then why
// the rest were not. `done` is "Moved" or "Changed", `not_done` "moved" or
// "changed".
MailError partly_done(const Account& account, MailError error, std::string_view done, std::string_view not_done,
                      std::size_t changed, std::size_t selected) {
  const std::string text = std::string(done) + " " + std::to_string(changed) + " of " + std::to_string(selected) +
                           " messages. " + error.message;
  error = with_message(std::move(error), text);
  if (fails_only_for_now(error)) {
    error.recommended_action =
        "The other messages were not " + std::string(not_done) + ". Try again when the server can be reached.";
  }
  return provider_drift_warning(account, std::move(error));
}

// The Message-IDs the store holds for the messages of `mailbox` by UID: a
// move the server answers without naming the new UID is looked for by them.
imap_ops::KnownMessageIds known_message_ids(state::AppState& state, const Uuid& account_id, std::string_view mailbox,
                                            std::span<const std::uint32_t> uids) {
  imap_ops::KnownMessageIds known;
  auto row = resolve_cached_mailbox(state.mailboxes, account_id, mailbox);
  if (!row) return known;
  for (const std::uint32_t uid : uids) {
    auto message = find_by_uid(state.messages, row->id, uid);
    if (message && message->message_id_header) known.emplace(uid, *message->message_id_header);
  }
  return known;
}

std::optional<std::string> known_message_id(state::AppState& state, const Uuid& account_id, std::string_view mailbox,
                                            std::uint32_t uid) {
  auto known = known_message_ids(state, account_id, mailbox, std::span(&uid, 1));
  if (known.empty()) return std::nullopt;
  return std::move(known.begin()->second);
}

std::int64_t now_of(Engine& engine) { return engine.clock().unix_seconds(); }

// Writes the changes in order with one created_at; false at the first that
// could not be written (the earlier ones stay queued).
bool queue_changes(state::AppState& state, Engine& engine, const Uuid& account_id,
                   std::span<const store::LocalChange> changes) {
  const std::int64_t created_at = now_of(engine);
  for (const store::LocalChange& change : changes) {
    if (!desktop::enqueue_change(state.change_queue, account_id, change, created_at)) return false;
  }
  log::info(kCommandsLogTarget, "commands.change_queued_for_replay");
  return true;
}

// What a change of one stored message is queued with: the row and the
// UIDVALIDITY its replay is checked against.
struct QueueTarget {
  store::MessageRecord message;
  std::uint32_t uid_validity = 0;
};

// The UIDVALIDITY a queued change can be replayed against: the command's,
// else the one recorded for the mailbox (0 counts as none). None when
// neither is known, or when the command's is not the recorded one: the
// stored rows then hold the UIDs of another UIDVALIDITY than the command's
// list, and the replay's guard would refuse the change anyway.
std::optional<std::uint32_t> replay_uid_validity(std::optional<std::uint32_t> given,
                                                 std::optional<std::uint32_t> recorded) {
  const std::uint32_t command = given.value_or(0);
  const std::uint32_t stored = recorded.value_or(0);
  if (command != 0 && stored != 0 && command != stored) return std::nullopt;
  if (command != 0) return command;
  if (stored != 0) return stored;
  return std::nullopt;
}

// The stored message of `mailbox` and `uid` with the UIDVALIDITY to queue;
// none when a row is missing or no UIDVALIDITY is known, and then the
// change is not queued. A row this app marked removed counts: on a server
// without MOVE and UIDPLUS a moved or deleted message stays in its folder,
// flagged \Deleted, and the server's list still holds it.
std::optional<QueueTarget> queue_target(state::AppState& state, const Uuid& account_id, std::string_view mailbox,
                                        std::uint32_t uid, std::optional<std::uint32_t> given) {
  auto row = resolve_cached_mailbox(state.mailboxes, account_id, mailbox);
  if (!row) return std::nullopt;
  const auto uid_validity = replay_uid_validity(given, row->uid_validity);
  if (!uid_validity) {
    log::info(kCommandsLogTarget, "commands.change_not_queued_uid_validity_unknown");
    return std::nullopt;
  }
  auto message = find_by_uid_or_removed(state.messages, row->id, uid);
  if (!message) return std::nullopt;
  return QueueTarget{std::move(*message), *uid_validity};
}

// What a change of one UID made of its message (message_id filled once the row is found).
struct UidOutcome {
  std::uint32_t uid = 0;
  MessageOutcome outcome;
};

MessageOutcome flags_outcome(bool seen, bool flagged, bool answered) {
  return MessageOutcome{.message_id = {}, .removed = false, .seen = seen, .flagged = flagged, .answered = answered};
}
MessageOutcome removed_outcome() { return MessageOutcome{.message_id = {}, .removed = true}; }

// After the server took changes of messages of `mailbox` made directly: their
// cached rows follow them and the queued changes they supersede, queued at or
// before `started`, are dropped. Messages the store does not know are left.
void settle_direct_changes(state::AppState& state, Engine& engine, const Uuid& account_id, std::string_view mailbox,
                           std::span<UidOutcome> changes, std::int64_t started) {
  auto row = resolve_cached_mailbox(state.mailboxes, account_id, mailbox);
  if (!row) return;
  const std::int64_t now = now_of(engine);
  std::vector<MessageOutcome> outcomes;
  outcomes.reserve(changes.size());
  for (UidOutcome& change : changes) {
    auto message = find_by_uid(state.messages, row->id, change.uid);
    if (!message) continue;
    change.outcome.message_id = message->id;
    cache_outcome(state.messages, *message, change.outcome, now);
    outcomes.push_back(change.outcome);
  }
  drop_superseded_changes(state.change_queue, account_id, outcomes, started);
}

void settle_direct_change(state::AppState& state, Engine& engine, const Uuid& account_id, std::string_view mailbox,
                          std::uint32_t uid, MessageOutcome outcome, std::int64_t started) {
  std::array<UidOutcome, 1> changes = {UidOutcome{uid, std::move(outcome)}};
  settle_direct_changes(state, engine, account_id, mailbox, changes, started);
}

}  // namespace

asio::awaitable<Result<void>> message_set_flags(commands::CommandContext& context, MessageSetFlagsInput input) {
  state::AppState& state = context.state;
  Engine& engine = context.engine;
  const MessageChangeTarget& target = input.target;
  auto loaded = with_account(state, target.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::int64_t started = now_of(engine);
  auto done = co_await imap_ops::set_message_flags(loaded->take_imap_login(), engine.server_trust().imap,
                                                   target.expected_uid_validity, target.mailbox, target.uid, input.seen,
                                                   input.flagged, input.answered);
  const MessageOutcome outcome = flags_outcome(input.seen, input.flagged, input.answered);
  if (done) {
    settle_direct_change(state, engine, loaded->id, target.mailbox, target.uid, outcome, started);
    co_return done;
  }
  if (fails_only_for_now(done.error())) {
    if (auto queued = queue_target(state, loaded->id, target.mailbox, target.uid, target.expected_uid_validity)) {
      const Uuid& message_id = queued->message.id;
      const std::uint32_t expected = queued->uid_validity;
      const std::array<store::LocalChange, 3> changes = {
          store::change::SetFlag{message_id, "\\Seen", input.seen, expected},
          store::change::SetFlag{message_id, "\\Flagged", input.flagged, expected},
          store::change::SetFlag{message_id, "\\Answered", input.answered, expected},
      };
      if (queue_changes(state, engine, loaded->id, changes)) co_return Result<void>{};
    }
  }
  co_return std::unexpected(not_made(loaded->account, std::move(done.error())));
}

asio::awaitable<Result<void>> message_move(commands::CommandContext& context, MessageMoveInput input) {
  state::AppState& state = context.state;
  Engine& engine = context.engine;
  const MessageChangeTarget& target = input.target;
  auto loaded = with_account(state, target.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::int64_t started = now_of(engine);
  auto done = co_await imap_ops::move_message(
      loaded->take_imap_login(), engine.server_trust().imap, target.expected_uid_validity, target.mailbox, target.uid,
      input.to_mailbox, known_message_id(state, loaded->id, target.mailbox, target.uid));
  if (done) {
    // A move onto the source itself changes nothing.
    if (!imap_ops::same_mailbox(input.to_mailbox, target.mailbox)) {
      settle_direct_change(state, engine, loaded->id, target.mailbox, target.uid, removed_outcome(), started);
    }
    co_return done;
  }
  // The destination is looked up first, then the class is tested.
  auto destination = resolve_cached_mailbox(state.mailboxes, loaded->id, input.to_mailbox);
  if (fails_only_for_now(done.error()) && destination) {
    if (auto queued = queue_target(state, loaded->id, target.mailbox, target.uid, target.expected_uid_validity)) {
      const std::array<store::LocalChange, 1> changes = {
          store::change::Move{queued->message.id, destination->id, queued->uid_validity}};
      if (queue_changes(state, engine, loaded->id, changes)) co_return Result<void>{};
    }
  }
  co_return std::unexpected(not_made(loaded->account, std::move(done.error())));
}

asio::awaitable<Result<bool>> message_delete(commands::CommandContext& context, MessageChangeTarget target) {
  state::AppState& state = context.state;
  Engine& engine = context.engine;
  auto loaded = with_account(state, target.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::int64_t started = now_of(engine);
  auto done = co_await imap_ops::delete_message(loaded->take_imap_login(), engine.server_trust().imap,
                                                target.expected_uid_validity, target.mailbox, target.uid,
                                                known_message_id(state, loaded->id, target.mailbox, target.uid));
  if (done) {
    settle_direct_change(state, engine, loaded->id, target.mailbox, target.uid, removed_outcome(), started);
    co_return done;
  }
  if (fails_only_for_now(done.error())) {
    if (auto queued = queue_target(state, loaded->id, target.mailbox, target.uid, target.expected_uid_validity)) {
      const std::array<store::LocalChange, 1> changes = {
          store::change::Delete{queued->message.id, queued->uid_validity}};
      // The replay decides Trash or in place; the frontend is told it can be restored.
      if (queue_changes(state, engine, loaded->id, changes)) co_return true;
    }
  }
  co_return std::unexpected(not_made(loaded->account, std::move(done.error())));
}

asio::awaitable<Result<std::uint32_t>> messages_set_flags_bulk(commands::CommandContext& context,
                                                               BulkSetFlagsInput input) {
  state::AppState& state = context.state;
  Engine& engine = context.engine;
  const BulkSelection& selection = input.selection;
  auto loaded = with_account(state, selection.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto updates = imap_ops::last_update_per_uid(input.updates);
  if (!updates) co_return std::unexpected(std::move(updates.error()));
  std::vector<UidOutcome> outcomes;
  outcomes.reserve(updates->size());
  for (const BulkFlagsInput& update : *updates) {
    outcomes.push_back(UidOutcome{update.uid, flags_outcome(update.seen, update.flagged, update.answered)});
  }
  const std::int64_t started = now_of(engine);
  auto done =
      co_await imap_ops::set_flags_bulk(loaded->take_imap_login(), engine.server_trust().imap,
                                        selection.expected_uid_validity, selection.mailbox, std::move(*updates));
  if (!done) co_return std::unexpected(not_made(loaded->account, std::move(done.error())));
  // Only the messages the server showed changed are counted and cached so.
  const std::size_t selected = outcomes.size();
  const std::vector<std::uint32_t>& changed = done->done;
  std::erase_if(outcomes, [&](const UidOutcome& change) { return !std::ranges::binary_search(changed, change.uid); });
  settle_direct_changes(state, engine, loaded->id, selection.mailbox, outcomes, started);
  if (done->stopped) {
    co_return std::unexpected(
        partly_done(loaded->account, std::move(*done->stopped), "Changed", "changed", changed.size(), selected));
  }
  co_return static_cast<std::uint32_t>(changed.size());
}

asio::awaitable<Result<std::uint32_t>> messages_move_bulk(commands::CommandContext& context, BulkMoveInput input) {
  state::AppState& state = context.state;
  Engine& engine = context.engine;
  const BulkSelection& selection = input.selection;
  auto loaded = with_account(state, selection.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto uids = imap_ops::check_bulk_selection(input.uids);
  if (!uids) co_return std::unexpected(std::move(uids.error()));
  std::vector<UidOutcome> outcomes;
  outcomes.reserve(uids->size());
  for (const std::uint32_t uid : *uids) outcomes.push_back(UidOutcome{uid, removed_outcome()});
  const std::size_t selected = uids->size();
  auto message_ids = known_message_ids(state, loaded->id, selection.mailbox, *uids);
  const std::int64_t started = now_of(engine);
  auto done = co_await imap_ops::move_bulk(loaded->take_imap_login(), engine.server_trust().imap,
                                           selection.expected_uid_validity, selection.mailbox, std::move(*uids),
                                           input.to_mailbox, std::move(message_ids));
  if (!done) co_return std::unexpected(not_made(loaded->account, std::move(done.error())));
  // Only the messages the server showed moved are counted and cached so.
  const std::vector<std::uint32_t>& moved = done->done;
  std::erase_if(outcomes, [&](const UidOutcome& change) { return !std::ranges::binary_search(moved, change.uid); });
  if (!outcomes.empty()) settle_direct_changes(state, engine, loaded->id, selection.mailbox, outcomes, started);
  if (done->stopped) {
    co_return std::unexpected(
        partly_done(loaded->account, std::move(*done->stopped), "Moved", "moved", moved.size(), selected));
  }
  co_return static_cast<std::uint32_t>(moved.size());
}

asio::awaitable<Result<BulkDeleteResult>> messages_delete_bulk(commands::CommandContext& context,
                                                               BulkDeleteInput input) {
  state::AppState& state = context.state;
  Engine& engine = context.engine;
  const BulkSelection& selection = input.selection;
  auto loaded = with_account(state, selection.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto uids = imap_ops::check_bulk_selection(input.uids);
  if (!uids) co_return std::unexpected(std::move(uids.error()));
  const std::vector<std::uint32_t> selected = *uids;
  auto message_ids = known_message_ids(state, loaded->id, selection.mailbox, selected);
  const std::int64_t started = now_of(engine);
  auto done = co_await imap_ops::delete_bulk(loaded->take_imap_login(), engine.server_trust().imap,
                                             selection.expected_uid_validity, selection.mailbox, std::move(*uids),
                                             std::move(message_ids));
  if (!done) co_return std::unexpected(not_made(loaded->account, std::move(done.error())));
  std::vector<UidOutcome> outcomes;
  for (const std::uint32_t uid : selected) {
    if (!std::ranges::binary_search(done->failed, uid)) outcomes.push_back(UidOutcome{uid, removed_outcome()});
  }
  settle_direct_changes(state, engine, loaded->id, selection.mailbox, outcomes, started);
  co_return std::move(*done);
}

}  // namespace larkspine::mail::desktop
