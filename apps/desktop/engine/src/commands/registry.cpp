#include "larkspine/mail/desktop/commands.hpp"

#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/error.hpp>

#include "handlers.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>

namespace larkspine::mail::desktop::commands {

namespace {

namespace h = handlers;

// Every command of the frontend's command surface.
// The OpenPGP commands load (and on first use create) the account's secret
// key, which derives its key from the passphrase: long work, like Argon2id.
constexpr std::array kCommands = {
    CommandSpec{"accounts_list", Gate::Open, Runs::Main, h::accounts_list},
    CommandSpec{"account_add", Gate::Unlocked, Runs::Task, h::account_add},
    CommandSpec{"account_remove", Gate::Unlocked, Runs::Main, h::account_remove},
    CommandSpec{"provider_preset", Gate::Open, Runs::Main, h::provider_preset},
    CommandSpec{"mailboxes_list", Gate::Unlocked, Runs::Task, h::mailboxes_list},
    CommandSpec{"mailbox_archive_name", Gate::Unlocked, Runs::Task, h::mailbox_archive_name},
    CommandSpec{"mailbox_sync", Gate::Unlocked, Runs::Task, h::mailbox_sync},
    CommandSpec{"messages_list", Gate::Unlocked, Runs::Task, h::messages_list},
    CommandSpec{"messages_search", Gate::Unlocked, Runs::Task, h::messages_search},
    CommandSpec{"message_get", Gate::Unlocked, Runs::Task, h::message_get},
    CommandSpec{"message_set_flags", Gate::Unlocked, Runs::Task, h::message_set_flags},
    CommandSpec{"message_move", Gate::Unlocked, Runs::Task, h::message_move},
    CommandSpec{"message_delete", Gate::Unlocked, Runs::Task, h::message_delete},
    CommandSpec{"messages_set_flags_bulk", Gate::Unlocked, Runs::Task, h::messages_set_flags_bulk},
    CommandSpec{"messages_move_bulk", Gate::Unlocked, Runs::Task, h::messages_move_bulk},
    CommandSpec{"messages_delete_bulk", Gate::Unlocked, Runs::Task, h::messages_delete_bulk},
    CommandSpec{"attachment_suggested_name", Gate::Open, Runs::Main, h::attachment_suggested_name},
    CommandSpec{"attachment_get", Gate::Unlocked, Runs::Task, h::attachment_get},
    CommandSpec{"attachment_save", Gate::Unlocked, Runs::Task, h::attachment_save},
    CommandSpec{"message_save_draft", Gate::Unlocked, Runs::Task, h::message_save_draft},
    CommandSpec{"message_send", Gate::Unlocked, Runs::Task, h::message_send},
    CommandSpec{"outbox_list", Gate::Unlocked, Runs::Main, h::outbox_list},
    CommandSpec{"outbox_send_now", Gate::Unlocked, Runs::Task, h::outbox_send_now},
    CommandSpec{"pgp_own_fingerprint", Gate::Unlocked, Runs::MainOnWorker, h::pgp_own_fingerprint},
    CommandSpec{"pgp_verify_peer_key", Gate::Unlocked, Runs::MainOnWorker, h::pgp_verify_peer_key},
    CommandSpec{"pgp_import_peer_key", Gate::Unlocked, Runs::MainOnWorker, h::pgp_import_peer_key},
    CommandSpec{"settings_get", Gate::Open, Runs::Main, h::settings_get},
    CommandSpec{"settings_set", Gate::Open, Runs::Main, h::settings_set},
    CommandSpec{"applock_status", Gate::Open, Runs::Main, h::applock_status},
    CommandSpec{"applock_arm", Gate::Open, Runs::MainOnWorker, h::applock_arm},
    CommandSpec{"applock_unlock", Gate::Open, Runs::MainOnWorker, h::applock_unlock},
    CommandSpec{"applock_lock", Gate::Open, Runs::Main, h::applock_lock},
    CommandSpec{"applock_disarm", Gate::VaultKey, Runs::Main, h::applock_disarm},
    CommandSpec{"applock_reset", Gate::Open, Runs::Main, h::applock_reset},
    CommandSpec{"applock_recovery_code", Gate::VaultKey, Runs::Main, h::applock_recovery_code},
};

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
  if (!state) {
    invocation.responder->reject_text(state_not_managed_text(invocation.command));
    return std::nullopt;
  }
  Args args(invocation.command, invocation.args);
  auto prepared = row.handler(args);
  if (!prepared) {
    invocation.responder->reject_text(prepared.error());
    return std::nullopt;
  }
  if (!gate_allows(row.gate, *state)) {
    answer(*invocation.responder, std::unexpected(app_locked_error()));
    return std::nullopt;
  }
  return std::move(*prepared);
}

void run_task(const CommandSpec& row, Engine& engine, Invocation invocation) {
  engine.runtime().spawn([&row, &engine, invocation = std::move(invocation)]() mutable {
    auto state = engine.state();
    auto prepared = prepare(row, state, invocation);
    if (!prepared) return;
    auto* body = std::get_if<TaskBody>(&*prepared);
    assert(body != nullptr && "a task command decodes into an awaitable body");
    auto after_answer = std::make_shared<AfterAnswer>();
    engine.runtime().co_spawn<Result<std::string>>(
        [state, &engine, after_answer, body = std::move(*body)]() -> asio::awaitable<Result<std::string>> {
          CommandContext context{*state, engine, after_answer.get()};
          co_return co_await body(context);
        },
        [responder = invocation.responder, after_answer](Result<std::string> result) {
          answer(*responder, result);
          after_answer->run();
        });
  });
}

void run_main(const CommandSpec& row, Engine& engine, Invocation& invocation, const MainSequence::Release& release) {
  auto state = engine.state();
  auto prepared = prepare(row, state, invocation);
  if (!prepared) return release();
  auto* body = std::get_if<Body>(&*prepared);
  assert(body != nullptr && "a main-thread command decodes into a plain body");
  if (row.runs == Runs::Main) {
    CommandContext context{*state, engine};
    answer(*invocation.responder, (*body)(context));
    return release();
  }
  // The answer and the release come back on the main thread, so the next
  // main-thread command runs after this one has answered.
  engine.runtime().spawn([state, &engine, body = std::move(*body), responder = invocation.responder, release] {
    CommandContext context{*state, engine};
    std::optional<Result<std::string>> result;
    try {
      result.emplace(body(context));
    } catch (...) {
      // The runtime logs the escape; the commands behind this one still run.
      engine.main_thread().post(release);
      throw;
    }
    engine.main_thread().post([responder, release, result = std::move(*result)] {
      answer(*responder, result);
      release();
    });
  });
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

void answer(Responder& responder, const Result<std::string>& result) {
  if (result) return responder.resolve(*result);
  responder.reject_value(error_to_json_text(result.error()));
}

bool dispatch_from_table(std::span<const CommandSpec> table, Engine& engine, Invocation invocation) {
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const CommandSpec& row) { return row.name == invocation.command; });
  if (it == table.end() || it->handler == nullptr) return false;
  const CommandSpec& row = *it;

  if (row.runs == Runs::Task) {
    run_task(row, engine, std::move(invocation));
    return true;
  }
  auto held = std::make_shared<Invocation>(std::move(invocation));
  engine.main_sequence().submit(
      [&row, &engine, held](MainSequence::Release release) { run_main(row, engine, *held, release); });
  return true;
}

}  // namespace larkspine::mail::desktop::commands
