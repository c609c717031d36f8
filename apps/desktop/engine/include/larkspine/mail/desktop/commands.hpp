#pragma once

// The command registry: one row per command the frontend may name, with its
// lock gate and the thread it runs on. The dispatcher matches the name, looks
// up the state, decodes the arguments, applies the gate, runs the body where
// the row says and answers exactly once.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/wire/args.hpp>
#include <larkspine/mail/desktop/engine.hpp>
#include <larkspine/mail/desktop/invocation.hpp>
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

// The input of a command without arguments.
struct NoArguments {};

// What a body reaches: the shared state and the engine.
struct CommandContext {
  state::AppState& state;
  Engine& engine;
  // Where a task command leaves work for after its answer; none for a main-thread command.
  AfterAnswer* after_answer = nullptr;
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
void answer(Responder& responder, const Result<std::string>& result);

// Binds a decoded input to an engine function and the wire form of its output.
template <class Input, class Output>
Body make_body(Result<Output> (*run)(CommandContext&, Input), Input input, std::string (*encode)(const Output&)) {
  return [run, encode, input = std::move(input)](CommandContext& context) mutable -> Result<std::string> {
    auto output = run(context, std::move(input));
    if (!output) return std::unexpected(std::move(output.error()));
    return encode(*output);
  };
}

// A body whose success answers null.
template <class Input>
Body make_body(Result<void> (*run)(CommandContext&, Input), Input input) {
  return [run, input = std::move(input)](CommandContext& context) mutable -> Result<std::string> {
    auto done = run(context, std::move(input));
    if (!done) return std::unexpected(std::move(done.error()));
    return std::string("null");
  };
}

// The task form of make_body: an awaitable engine function.
template <class Input, class Output>
TaskBody make_task_body(asio::awaitable<Result<Output>> (*run)(CommandContext&, Input), Input input,
                        std::string (*encode)(const Output&)) {
  return
      [run, encode, input = std::move(input)](CommandContext& context) mutable -> asio::awaitable<Result<std::string>> {
        auto output = co_await run(context, std::move(input));
        if (!output) co_return std::unexpected(std::move(output.error()));
        co_return encode(*output);
      };
}

}  // namespace larkspine::mail::desktop::commands
