// The commands that change messages on the server. A single-message change
// that cannot reach the server for a passing reason is queued (sealed) for
// the background replay and answered as done; bulk changes never queue. A
// change the server took brings the cached rows in line with it and drops
// the queued changes it supersedes.

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/mailbox_cache.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/store/change_queue.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "cache/change_store.hpp"
#include "usecases/with_account.hpp"
#include "handlers.hpp"
#include "imap_ops/bulk_changes.hpp"
#include "imap_ops/server_changes.hpp"
#include "cache/lookup.hpp"

namespace larkspine::mail::desktop::commands {

namespace {

// One message as the message list showed it, with its mailbox's UIDVALIDITY then.
struct MessageChangeTarget {
  std::string account_id;
  std::string mailbox;
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> expected_uid_validity;
};

struct MessageSetFlagsInput {
  MessageChangeTarget target;
  bool seen = false;
  bool flagged = false;
  bool answered = false;
};

struct MessageMoveInput {
  MessageChangeTarget target;
  std::string to_mailbox;
};

struct BulkSelection {
  std::string account_id;
  std::string mailbox;
  std::optional<std::uint32_t> expected_uid_validity;
};

struct BulkSetFlagsInput {
  BulkSelection selection;
  std::vector<mail_ops::BulkFlagsInput> updates;
};

struct BulkMoveInput {
  BulkSelection selection;
  std::vector<std::uint32_t> uids;
  std::string to_mailbox;
};

struct BulkDeleteInput {
  BulkSelection selection;
  std::vector<std::uint32_t> uids;
};

bool may_queue(const MailError& error) {
  return error.retryable == RetryClass::Transient || error.retryable == RetryClass::AfterDelay;
}

std::int64_t now_of(CommandContext& context) {
  return std::max<std::int64_t>(0, context.engine.clock().unix_seconds());
}

// Writes the changes in order with one created_at; false at the first that
// could not be written (the earlier ones stay queued).
bool queue_changes(CommandContext& context, const Uuid& account_id, std::span<const store::LocalChange> changes) {
  const std::int64_t created_at = now_of(context);
  for (const store::LocalChange& change : changes) {
    if (!desktop::enqueue_change(context.state.change_queue, account_id, change, created_at)) return false;
  }
  log::info(kCommandsLogTarget, "commands.change_queued_for_replay");
  return true;
}

// The stored message of `mailbox` and `uid`; none when either row is missing.
std::optional<store::MessageRecord> stored_message(state::AppState& state, const Uuid& account_id,
                                                   std::string_view mailbox, std::uint32_t uid) {
  auto row = resolve_cached_mailbox(state.mailboxes, account_id, mailbox);
  if (!row) return std::nullopt;
  return find_by_uid(state.messages, row->id, uid);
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
void settle_direct_changes(CommandContext& context, const Uuid& account_id, std::string_view mailbox,
                           std::span<UidOutcome> changes, std::int64_t started) {
  auto& state = context.state;
  auto row = resolve_cached_mailbox(state.mailboxes, account_id, mailbox);
  if (!row) return;
  const std::int64_t now = now_of(context);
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

void settle_direct_change(CommandContext& context, const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                          MessageOutcome outcome, std::int64_t started) {
  std::array<UidOutcome, 1> changes = {UidOutcome{uid, std::move(outcome)}};
  settle_direct_changes(context, account_id, mailbox, changes, started);
}

asio::awaitable<Result<void>> message_set_flags(CommandContext& context, MessageSetFlagsInput input) {
  auto& state = context.state;
  const MessageChangeTarget& target = input.target;
  auto loaded = with_account(state, target.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::int64_t started = now_of(context);
  auto done = co_await mail_ops::set_message_flags(loaded->take_imap_login(), context.engine.server_trust().imap,
                                                   target.expected_uid_validity, target.mailbox, target.uid, input.seen,
                                                   input.flagged, input.answered);
  const MessageOutcome outcome = flags_outcome(input.seen, input.flagged, input.answered);
  if (done) {
    settle_direct_change(context, loaded->id, target.mailbox, target.uid, outcome, started);
    co_return done;
  }
  if (may_queue(done.error())) {
    if (auto message = stored_message(state, loaded->id, target.mailbox, target.uid)) {
      const auto expected = target.expected_uid_validity;
      const std::array<store::LocalChange, 3> changes = {
          store::change::SetFlag{message->id, "\\Seen", input.seen, expected},
          store::change::SetFlag{message->id, "\\Flagged", input.flagged, expected},
          store::change::SetFlag{message->id, "\\Answered", input.answered, expected},
      };
      if (queue_changes(context, loaded->id, changes)) co_return Result<void>{};
    }
  }
  co_return std::unexpected(provider_drift_warning(loaded->account, std::move(done.error())));
}

asio::awaitable<Result<void>> message_move(CommandContext& context, MessageMoveInput input) {
  auto& state = context.state;
  const MessageChangeTarget& target = input.target;
  auto loaded = with_account(state, target.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::int64_t started = now_of(context);
  auto done =
      co_await mail_ops::move_message(loaded->take_imap_login(), context.engine.server_trust().imap,
                                      target.expected_uid_validity, target.mailbox, target.uid, input.to_mailbox);
  if (done) {
    // A move onto the source itself changes nothing.
    if (!mail_ops::same_mailbox(input.to_mailbox, target.mailbox)) {
      settle_direct_change(context, loaded->id, target.mailbox, target.uid, removed_outcome(), started);
    }
    co_return done;
  }
  // The destination is looked up first, then the class is tested.
  auto destination = resolve_cached_mailbox(state.mailboxes, loaded->id, input.to_mailbox);
  if (may_queue(done.error()) && destination) {
    if (auto message = stored_message(state, loaded->id, target.mailbox, target.uid)) {
      const std::array<store::LocalChange, 1> changes = {
          store::change::Move{message->id, destination->id, target.expected_uid_validity}};
      if (queue_changes(context, loaded->id, changes)) co_return Result<void>{};
    }
  }
  co_return std::unexpected(provider_drift_warning(loaded->account, std::move(done.error())));
}

asio::awaitable<Result<bool>> message_delete(CommandContext& context, MessageChangeTarget target) {
  auto& state = context.state;
  auto loaded = with_account(state, target.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::int64_t started = now_of(context);
  auto done = co_await mail_ops::delete_message(loaded->take_imap_login(), context.engine.server_trust().imap,
                                                target.expected_uid_validity, target.mailbox, target.uid);
  if (done) {
    settle_direct_change(context, loaded->id, target.mailbox, target.uid, removed_outcome(), started);
    co_return done;
  }
  if (may_queue(done.error())) {
    if (auto message = stored_message(state, loaded->id, target.mailbox, target.uid)) {
      const std::array<store::LocalChange, 1> changes = {
          store::change::Delete{message->id, target.expected_uid_validity}};
      // The replay decides Trash or in place; the frontend is told it can be restored.
      if (queue_changes(context, loaded->id, changes)) co_return true;
    }
  }
  co_return std::unexpected(provider_drift_warning(loaded->account, std::move(done.error())));
}

asio::awaitable<Result<std::uint32_t>> messages_set_flags_bulk(CommandContext& context, BulkSetFlagsInput input) {
  const BulkSelection& selection = input.selection;
  auto loaded = with_account(context.state, selection.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto updates = mail_ops::last_update_per_uid(input.updates);
  if (!updates) co_return std::unexpected(std::move(updates.error()));
  std::vector<UidOutcome> outcomes;
  outcomes.reserve(updates->size());
  for (const mail_ops::BulkFlagsInput& update : *updates) {
    outcomes.push_back(UidOutcome{update.uid, flags_outcome(update.seen, update.flagged, update.answered)});
  }
  const std::int64_t started = now_of(context);
  auto done =
      co_await mail_ops::set_flags_bulk(loaded->take_imap_login(), context.engine.server_trust().imap,
                                        selection.expected_uid_validity, selection.mailbox, std::move(*updates));
  if (!done) co_return std::unexpected(provider_drift_warning(loaded->account, std::move(done.error())));
  settle_direct_changes(context, loaded->id, selection.mailbox, outcomes, started);
  co_return *done;
}

asio::awaitable<Result<std::uint32_t>> messages_move_bulk(CommandContext& context, BulkMoveInput input) {
  const BulkSelection& selection = input.selection;
  auto loaded = with_account(context.state, selection.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto uids = mail_ops::check_bulk_selection(input.uids);
  if (!uids) co_return std::unexpected(std::move(uids.error()));
  std::vector<UidOutcome> outcomes;
  outcomes.reserve(uids->size());
  for (const std::uint32_t uid : *uids) outcomes.push_back(UidOutcome{uid, removed_outcome()});
  const std::int64_t started = now_of(context);
  auto done = co_await mail_ops::move_bulk(loaded->take_imap_login(), context.engine.server_trust().imap,
                                           selection.expected_uid_validity, selection.mailbox, std::move(*uids),
                                           input.to_mailbox);
  if (!done) co_return std::unexpected(provider_drift_warning(loaded->account, std::move(done.error())));
  if (*done > 0) settle_direct_changes(context, loaded->id, selection.mailbox, outcomes, started);
  co_return *done;
}

asio::awaitable<Result<mail_ops::BulkDeleteResult>> messages_delete_bulk(CommandContext& context,
                                                                         BulkDeleteInput input) {
  const BulkSelection& selection = input.selection;
  auto loaded = with_account(context.state, selection.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto uids = mail_ops::check_bulk_selection(input.uids);
  if (!uids) co_return std::unexpected(std::move(uids.error()));
  const std::vector<std::uint32_t> selected = *uids;
  const std::int64_t started = now_of(context);
  auto done = co_await mail_ops::delete_bulk(loaded->take_imap_login(), context.engine.server_trust().imap,
                                             selection.expected_uid_validity, selection.mailbox, std::move(*uids));
  if (!done) co_return std::unexpected(provider_drift_warning(loaded->account, std::move(done.error())));
  std::vector<UidOutcome> outcomes;
  for (const std::uint32_t uid : selected) {
    if (!std::ranges::binary_search(done->failed, uid)) outcomes.push_back(UidOutcome{uid, removed_outcome()});
  }
  settle_direct_changes(context, loaded->id, selection.mailbox, outcomes, started);
  co_return std::move(*done);
}

std::string null_json() { return "null"; }

// make_task_body for a body whose success answers null.
template <class Input>
TaskBody null_answer_of(asio::awaitable<Result<void>> (*run)(CommandContext&, Input), Input input) {
  return [run, input = std::move(input)](CommandContext& context) mutable -> asio::awaitable<Result<std::string>> {
    auto done = co_await run(context, std::move(input));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return null_json();
  };
}

std::string count_to_json(const std::uint32_t& count) { return std::to_string(count); }
std::string boolean_to_json(const bool& value) { return value ? "true" : "false"; }

// --- argument readers ---------------------------------------------------------------

std::expected<std::optional<std::uint32_t>, std::string> read_expected(Args& args) {
  return args.optional_u32("expectedUidValidity");
}

std::expected<MessageChangeTarget, std::string> read_target(Args& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto mailbox = args.text("mailbox");
  if (!mailbox) return std::unexpected(mailbox.error());
  auto uid = args.u32("uid");
  if (!uid) return std::unexpected(uid.error());
  auto expected = read_expected(args);
  if (!expected) return std::unexpected(expected.error());
  return MessageChangeTarget{std::move(*account_id), std::move(*mailbox), *uid, *expected};
}

std::expected<BulkSelection, std::string> read_selection(Args& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto mailbox = args.text("mailbox");
  if (!mailbox) return std::unexpected(mailbox.error());
  auto expected = read_expected(args);
  if (!expected) return std::unexpected(expected.error());
  return BulkSelection{std::move(*account_id), std::move(*mailbox), *expected};
}

// An array read element by element; the first bad element names its index.
template <class T, class ReadOne>
std::expected<std::vector<T>, std::string> read_array(Args& args, std::string_view key, ReadOne read_one) {
  auto value = args.value(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array()) return std::unexpected(args.invalid(key, json::invalid_type(**value, "a sequence")));
  std::vector<T> items;
  items.reserve(std::min<std::size_t>((*value)->size(), mail_ops::kMaxBulkSelection + 1));
  std::size_t index = 0;
  for (const auto& element : **value) {
    auto item = read_one(element);
    if (!item) return std::unexpected(args.invalid(key, item.error() + " at index " + std::to_string(index)));
    items.push_back(std::move(*item));
    ++index;
  }
  return items;
}

std::expected<std::vector<std::uint32_t>, std::string> read_uids(Args& args) {
  return read_array<std::uint32_t>(args, "uids",
                                   [](const json::Json& element) { return json::read_int<std::uint32_t>(element); });
}

constexpr std::array<std::string_view, 4> kBulkFlagsFields = {"uid", "seen", "flagged", "answered"};

std::expected<mail_ops::BulkFlagsInput, std::string> read_bulk_flags(const json::Json& element) {
  auto record = json::ObjectReader::open(element, kBulkFlagsFields, "BulkFlagsInput");
  if (!record) return std::unexpected(record.error());
  auto uid = record->required_uint<std::uint32_t>("uid");
  if (!uid) return std::unexpected(uid.error());
  auto seen = record->required_bool("seen");
  if (!seen) return std::unexpected(seen.error());
  auto flagged = record->required_bool("flagged");
  if (!flagged) return std::unexpected(flagged.error());
  auto answered = record->required_bool("answered");
  if (!answered) return std::unexpected(answered.error());
  return mail_ops::BulkFlagsInput{*uid, *seen, *flagged, *answered};
}

}  // namespace

namespace handlers {

Decoded message_set_flags(Args& args) {
  auto target = read_target(args);
  if (!target) return std::unexpected(target.error());
  auto seen = args.boolean("seen");
  if (!seen) return std::unexpected(seen.error());
  auto flagged = args.boolean("flagged");
  if (!flagged) return std::unexpected(flagged.error());
  auto answered = args.boolean("answered");
  if (!answered) return std::unexpected(answered.error());
  return null_answer_of(commands::message_set_flags,
                        MessageSetFlagsInput{std::move(*target), *seen, *flagged, *answered});
}

Decoded message_move(Args& args) {
  auto target = read_target(args);
  if (!target) return std::unexpected(target.error());
  auto to_mailbox = args.text("toMailbox");
  if (!to_mailbox) return std::unexpected(to_mailbox.error());
  return null_answer_of(commands::message_move, MessageMoveInput{std::move(*target), std::move(*to_mailbox)});
}

Decoded message_delete(Args& args) {
  auto target = read_target(args);
  if (!target) return std::unexpected(target.error());
  return make_task_body(commands::message_delete, std::move(*target), boolean_to_json);
}

Decoded messages_set_flags_bulk(Args& args) {
  auto selection = read_selection(args);
  if (!selection) return std::unexpected(selection.error());
  auto updates = read_array<mail_ops::BulkFlagsInput>(args, "updates", read_bulk_flags);
  if (!updates) return std::unexpected(updates.error());
  return make_task_body(commands::messages_set_flags_bulk,
                        BulkSetFlagsInput{std::move(*selection), std::move(*updates)}, count_to_json);
}

Decoded messages_move_bulk(Args& args) {
  auto selection = read_selection(args);
  if (!selection) return std::unexpected(selection.error());
  auto uids = read_uids(args);
  if (!uids) return std::unexpected(uids.error());
  auto to_mailbox = args.text("toMailbox");
  if (!to_mailbox) return std::unexpected(to_mailbox.error());
  return make_task_body(commands::messages_move_bulk,
                        BulkMoveInput{std::move(*selection), std::move(*uids), std::move(*to_mailbox)}, count_to_json);
}

Decoded messages_delete_bulk(Args& args) {
  auto selection = read_selection(args);
  if (!selection) return std::unexpected(selection.error());
  auto uids = read_uids(args);
  if (!uids) return std::unexpected(uids.error());
  return make_task_body(commands::messages_delete_bulk, BulkDeleteInput{std::move(*selection), std::move(*uids)},
                        mail_ops::bulk_delete_result_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
