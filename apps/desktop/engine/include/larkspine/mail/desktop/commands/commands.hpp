#pragma once

// The command registry: one row per command the frontend may name, with its
// lock gate and the thread it runs on. The dispatcher matches the name, looks
// up the state, decodes the arguments, applies the gate, runs the body where
// the row says and answers exactly once.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include <larkspine/mail/desktop/wire/args.hpp>
#include <larkspine/mail/desktop/runtime/invocation.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace larkspine::mail::desktop::commands {

// Whether the body may run while the app lock is armed and locked.
enum class Gate {
  Open,      // always
  Unlocked,  // only while access is allowed (always so while the lock is not armed)
  VaultKey,  // only while the lock is armed and unlocked
};

// Where the body runs.
enum class Runs {
  // On the main thread, in the order of the invocations.
  Main,
  // In the main-thread order, but the body (long key derivation) runs on a
  // worker so the window never stalls; later main-thread commands wait for
  // its answer.
  MainOnWorker,
  // As its own task on the runtime; the dispatcher returns at once.
  Task,
};

// A decoded invocation: the body with its input bound, giving the JSON answer.
using Body = std::function<Result<std::string>(CommandContext&)>;
using TaskBody = std::function<asio::awaitable<Result<std::string>>(CommandContext&)>;
using Prepared = std::variant<Body, TaskBody>;
// Decodes the arguments; the error is the shell's full rejection text.
using Handler = std::expected<Prepared, std::string> (*)(Args& args);

struct CommandSpec {
  std::string_view name;
  Gate gate;
  Runs runs;
  Handler handler;
};

// The built commands. A name that has no row is answered by the shell's
// not-found text.
[[nodiscard]] std::span<const CommandSpec> command_table();

// True when the name has a row in `table`; the invocation has then been
// answered, queued in the main-thread order or handed to a task. False leaves
// it to the shell's not-found text. Called on the main thread.
[[nodiscard]] bool dispatch_from_table(std::span<const CommandSpec> table, Engine& engine, Invocation invocation);
[[nodiscard]] inline bool dispatch_command(Engine& engine, Invocation invocation) {
  return dispatch_from_table(command_table(), engine, std::move(invocation));
}

// The answer of a body: JSON text on success, the error object on failure.
// The text is handed on, never copied: an answer can be tens of megabytes.
void answer(Responder& responder, Result<std::string> result);

}  // namespace larkspine::mail::desktop::commands
