/*
 * Maps a command name to its table row and carries the invocation through to an answer. The row's
 * handler decodes the arguments into a body, the gate is checked, and only then does the body run.
 * Task rows run on the runtime, independently of each other. All other rows pass through the
 * engine's main sequence, where a row holds its turn until it calls release, even if its work runs
 * on a worker.
 */
#include "larkspine/mail/desktop/commands/commands.hpp"

#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include "wire/accounts.hpp"
#include "wire/applock.hpp"
#include "wire/attachments.hpp"
#include "wire/changes.hpp"
#include "wire/common.hpp"
#include <larkspine/mail/desktop/wire/compose.hpp>
#include "wire/error.hpp"
#include "wire/mailboxes.hpp"
#include "wire/messages.hpp"
#include "wire/pgp.hpp"
#include "wire/settings.hpp"

#include "commands/rows.hpp"
#include "usecases/accounts.hpp"
#include "usecases/applock.hpp"
#include "usecases/attachments.hpp"
#include "usecases/changes.hpp"
#include "usecases/drafts.hpp"
#include "usecases/mailboxes.hpp"
#include "usecases/messages.hpp"
#include "usecases/outbox.hpp"
#include "usecases/pgp.hpp"
#include "usecases/reading.hpp"
#include "usecases/send.hpp"
#include "usecases/settings.hpp"
#include "usecases/sync.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>

namespace larkspine::mail::desktop::commands {

namespace {

// Every command of the frontend's command surface: its reader, use case and
// encoder (wire/ reads and encodes, usecases/ runs).
// The OpenPGP commands load (and on first use create) the account's secret
// key, which derives its key from the passphrase: long work, like Argon2id.
constexpr std::array kCommands = {
    main_thread<read_no_arguments, accounts_list, accounts_to_json>("accounts_list", Gate::Open),
    task<read_account_setup, account_add, account_view_to_json>("account_add", Gate::Unlocked),
    main_thread<read_account_id, account_remove>("account_remove", Gate::Unlocked),
    main_thread<read_provider_preset, provider_preset, optional_preset_to_json>("provider_preset", Gate::Open),
    task<read_account_id, mailboxes_list, mailbox_entries_to_json>("mailboxes_list", Gate::Unlocked),
    task<read_account_id, mailbox_archive_name, optional_mailbox_name_to_json>("mailbox_archive_name", Gate::Unlocked),
    task<read_mailbox_sync, mailbox_sync, mailbox_sync_result_to_json>("mailbox_sync", Gate::Unlocked),
    task<read_messages_list, messages_list, summaries_to_json>("messages_list", Gate::Unlocked),
    task<read_messages_search, messages_search, summaries_to_json>("messages_search", Gate::Unlocked),
    task<read_message_get, message_get, message_detail_to_json>("message_get", Gate::Unlocked),
    task<read_message_set_flags, message_set_flags>("message_set_flags", Gate::Unlocked),
    task<read_message_move, message_move>("message_move", Gate::Unlocked),
    task<read_target, message_delete, boolean_to_json>("message_delete", Gate::Unlocked),
    task<read_bulk_set_flags, messages_set_flags_bulk, count_to_json>("messages_set_flags_bulk", Gate::Unlocked),
    task<read_bulk_move, messages_move_bulk, count_to_json>("messages_move_bulk", Gate::Unlocked),
    task<read_bulk_delete, messages_delete_bulk, bulk_delete_result_to_json>("messages_delete_bulk", Gate::Unlocked),
    main_thread<read_suggested_name, attachment_suggested_name, text_to_json>("attachment_suggested_name", Gate::Open),
    task<read_attachment_ref, attachment_get, attachment_payload_to_json>("attachment_get", Gate::Unlocked),
    task<read_attachment_save, attachment_save, text_to_json>("attachment_save", Gate::Unlocked),
    task<read_compose, save_draft, saved_draft_to_json>("message_save_draft", Gate::Unlocked),
    task<read_compose, send_message, send_report_to_json>("message_send", Gate::Unlocked),
    task<read_target, remove_sent_draft>("message_remove_draft", Gate::Unlocked),
    main_thread<read_account_id, outbox_list, outbox_rows_to_json>("outbox_list", Gate::Unlocked),
    task<read_account_id, outbox_send_now, count_to_json>("outbox_send_now", Gate::Unlocked),
    main_on_worker<read_account_id, pgp_own_fingerprint, optional_fingerprint_to_json>("pgp_own_fingerprint",
                                                                                       Gate::Unlocked),
    main_on_worker<read_pgp_verify, pgp_verify_peer_key>("pgp_verify_peer_key", Gate::Unlocked),
    main_on_worker<read_pgp_import, pgp_import_peer_key, fingerprint_object_to_json>("pgp_import_peer_key",
                                                                                     Gate::Unlocked),
    main_thread<read_no_arguments, settings_get, settings_to_json>("settings_get", Gate::Open),
    main_thread<read_settings, settings_set, settings_to_json>("settings_set", Gate::Open),
    main_thread<read_no_arguments, applock_status, applock_status_to_json>("applock_status", Gate::Open),
    main_on_worker<read_applock_arm, applock_arm, secret_text_to_json>("applock_arm", Gate::Open),
    main_on_worker<read_applock_unlock, applock_unlock>("applock_unlock", Gate::Open),
    main_thread<read_no_arguments, applock_lock>("applock_lock", Gate::Open),
    main_thread<read_no_arguments, applock_disarm>("applock_disarm", Gate::VaultKey),
    main_thread<read_no_arguments, applock_reset, account_ids_to_json>("applock_reset", Gate::Open),
    main_thread<read_no_arguments, applock_recovery_code, secret_text_to_json>("applock_recovery_code", Gate::VaultKey),
};

// `VaultKey` asks for more than `Unlocked`: the lock must be armed as well as unlocked, both read
// from one status. A value outside the enumerators falls out of the switch and is refused.
bool gate_allows(Gate gate, state::AppState& state) {
  switch (gate) {
    case Gate::Open:
      return true;
    case Gate::Unlocked:
      return is_unlocked(*state.applock);
    case Gate::VaultKey: {
      const AppLockStatus status = desktop::applock_status(*state.applock);
      return status.armed && status.unlocked;
    }
  }
  return false;
}

// State, then arguments, then the gate; the error is answered here.
std::optional<Prepared> prepare(const CommandSpec& row, const std::shared_ptr<state::AppState>& state,
                                Invocation& invocation) {
  // An empty return means the responder has already been used, so callers must not answer again.
  if (!state) {
    invocation.responder->reject_text(state_not_managed_text(invocation.command));
    return std::nullopt;
  }
  Args args(invocation.command, invocation.args);
  // This only decodes: the handler moves the input into the body it returns, and the use case
  // waits until that body is called. `args` can therefore end with this function.
  auto prepared = row.handler(args);
  if (!prepared) {
    invocation.responder->reject_text(prepared.error());
    return std::nullopt;
  }
  // Since decoding comes first, a locked app given malformed arguments reports the argument error.
  // The lock error goes through `answer` and so arrives as a JSON value, unlike the plain texts
  // above.
  if (!gate_allows(row.gate, *state)) {
    answer(*invocation.responder, std::unexpected(app_locked_error()));
    return std::nullopt;
  }
  return std::move(*prepared);
}

// `row` and `engine` are captured by reference and used after this function has returned, so both
// must outlive the spawned work.
void run_task(const CommandSpec& row, Engine& engine, Invocation invocation) {
  // Decoding and the gate check also run inside the spawned job, so the caller does not wait for
  // them.
  engine.runtime().spawn([&row, &engine, invocation = std::move(invocation)]() mutable {
    auto state = engine.state();
    auto prepared = prepare(row, state, invocation);
    if (!prepared) return;
    // `task` accepts only an awaitable use case at compile time, and `decode` makes a `TaskBody`
    // for those, so the variant's form follows from `row.runs`.
    auto* body = std::get_if<TaskBody>(&*prepared);
    assert(body != nullptr && "a task command decodes into an awaitable body");
    // Shared by the coroutine, whose use case may fill it, and the completion handler, which runs
    // it.
    auto after_answer = std::make_shared<AfterAnswer>();
    engine.runtime().co_spawn<Result<std::string>>(
        [state, &engine, after_answer, body = std::move(*body)]() -> asio::awaitable<Result<std::string>> {
          // The context lives in this coroutine's frame, so the reference given to `body` stays
          // valid across its suspensions. The captured `state` pointer keeps the application state
          // alive for as long.
          CommandContext context{*state, engine, after_answer.get()};
          co_return co_await body(context);
        },
        [responder = invocation.responder, after_answer](Result<std::string> result) {
          // The answer goes first so that the deferred work cannot delay it.
          answer(*responder, std::move(result));
          after_answer->run();
        });
  });
}

// Runs one turn of the main sequence. `release` ends the turn, and the commands queued behind wait
// for it.
void run_main(const CommandSpec& row, Engine& engine, Invocation& invocation, const MainSequence::Release& release) {
  auto state = engine.state();
  auto prepared = prepare(row, state, invocation);
  // `prepare` has already answered the failure, but the turn must still be given up or the queue
  // would stall.
  if (!prepared) return release();
  auto* body = std::get_if<Body>(&*prepared);
  assert(body != nullptr && "a main-thread command decodes into a plain body");
  // `Runs::Main` finishes here: body, answer and release happen in this call. The other case,
  // `Runs::MainOnWorker`, keeps the turn while a worker runs the body.
  if (row.runs == Runs::Main) {
    CommandContext context{*state, engine};
    answer(*invocation.responder, (*body)(context));
    return release();
  }
  // The answer and the release come back on the main thread, so the next
  // main-thread command runs after this one has answered.
  engine.runtime().spawn([state, &engine, body = std::move(*body), responder = invocation.responder, release] {
    CommandContext context{*state, engine};
    // Declared outside the `try` so that the block covers the body alone. If the post of the
    // answer were inside it, a throw there could lead to a second release.
    std::optional<Result<std::string>> result;
    try {
      result.emplace(body(context));
    } catch (...) {
      // The runtime logs the escape; the commands behind this one still run.
      engine.main_thread().post(release);
      throw;
    }
    engine.main_thread().post([responder, release, result = std::move(*result)]() mutable {
      answer(*responder, std::move(result));
      release();
    });
  });
}

}  // namespace

// The span points at an array with static storage, so its rows can be referenced by work still
// queued.
std::span<const CommandSpec> command_table() { return kCommands; }

// A success is already encoded JSON text; a use case without an output arrives here as `null`. An
// error is encoded here.
void answer(Responder& responder, Result<std::string> result) {
  if (result) return responder.resolve(std::move(*result));
  responder.reject_value(error_to_json_text(result.error()));
}

// Returns whether the command was accepted, not whether it has finished. For example,
// `message_get` is a task row and is spawned at once, while `settings_get` is queued on the main
// sequence. The rows of `table` must outlive that work.
bool dispatch_from_table(std::span<const CommandSpec> table, Engine& engine, Invocation invocation) {
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const CommandSpec& row) { return row.name == invocation.command; });
  // On `false` the responder has not been used, so the invocation is still unanswered.
  if (it == table.end() || it->handler == nullptr) return false;
  const CommandSpec& row = *it;

  if (row.runs == Runs::Task) {
    run_task(row, engine, std::move(invocation));
    return true;
  }
  // `run_main` takes the invocation by reference, possibly after this function has returned, so
  // the queued closure shares its ownership.
  auto held = std::make_shared<Invocation>(std::move(invocation));
  engine.main_sequence().submit(
      [&row, &engine, held](MainSequence::Release release) { run_main(row, engine, *held, release); });
  return true;
}

}  // namespace larkspine::mail::desktop::commands
