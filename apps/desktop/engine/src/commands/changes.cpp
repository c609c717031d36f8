// The commands that change messages on the server: each decodes its
// arguments, runs the change's use case and answers through the wire layer.

#include <larkspine/mail/desktop/model/changes.hpp>
#include <larkspine/mail/desktop/wire/changes.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>

#include "handlers.hpp"
#include "usecases/changes.hpp"

namespace larkspine::mail::desktop::commands {

namespace {

// The desktop:: prefix reaches the use case; without it, lookup would find this wrapper first. The
// context must outlive the wait, as it is held by reference.
asio::awaitable<Result<void>> message_set_flags(CommandContext& context, MessageSetFlagsInput input) {
  co_return co_await desktop::message_set_flags(context.state, context.engine, std::move(input));
}

asio::awaitable<Result<void>> message_move(CommandContext& context, MessageMoveInput input) {
  co_return co_await desktop::message_move(context.state, context.engine, std::move(input));
}

// Unlike the flag and move commands, success carries a boolean, which has to reach the page, so
// this one cannot be answered with null.
asio::awaitable<Result<bool>> message_delete(CommandContext& context, MessageChangeTarget target) {
  co_return co_await desktop::message_delete(context.state, context.engine, std::move(target));
}

// Answers with a count, as the bulk move does, while the bulk delete has a result type of its own.
asio::awaitable<Result<std::uint32_t>> messages_set_flags_bulk(CommandContext& context, BulkSetFlagsInput input) {
  co_return co_await desktop::messages_set_flags_bulk(context.state, context.engine, std::move(input));
}

asio::awaitable<Result<std::uint32_t>> messages_move_bulk(CommandContext& context, BulkMoveInput input) {
  co_return co_await desktop::messages_move_bulk(context.state, context.engine, std::move(input));
}

asio::awaitable<Result<BulkDeleteResult>> messages_delete_bulk(CommandContext& context, BulkDeleteInput input) {
  co_return co_await desktop::messages_delete_bulk(context.state, context.engine, std::move(input));
}

// make_task_body for a body whose success answers null.
template <class Input>
TaskBody null_answer_of(asio::awaitable<Result<void>> (*run)(CommandContext&, Input), Input input) {
  // The lambda is mutable because it moves the captured input out, so a body can run only once; a
  // second run would see a moved-from input. Its captures live in the closure and not in the
  // coroutine's frame, so the TaskBody must stay alive while it runs.
  return [run, input = std::move(input)](CommandContext& context) mutable -> asio::awaitable<Result<std::string>> {
    auto done = co_await run(context, std::move(input));
    // The error passes on unchanged; only success is turned into JSON.
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return null_json();
  };
}

}  // namespace

namespace handlers {

Decoded message_set_flags(Args& args) {
  auto input = read_message_set_flags(args);
  if (!input) return std::unexpected(input.error());
  // Input is deduced from both the command and the argument, so a reader whose type differs from
  // what the command takes does not compile.
  return null_answer_of(commands::message_set_flags, std::move(*input));
}

Decoded message_move(Args& args) {
  auto input = read_message_move(args);
  if (!input) return std::unexpected(input.error());
  return null_answer_of(commands::message_move, std::move(*input));
}

Decoded message_delete(Args& args) {
  auto target = read_target(args);
  if (!target) return std::unexpected(target.error());
  // Goes through make_task_body, since there is a value to write.
  return make_task_body(commands::message_delete, std::move(*target), boolean_to_json);
}

Decoded messages_set_flags_bulk(Args& args) {
  auto input = read_bulk_set_flags(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::messages_set_flags_bulk, std::move(*input), count_to_json);
}

Decoded messages_move_bulk(Args& args) {
  auto input = read_bulk_move(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::messages_move_bulk, std::move(*input), count_to_json);
}

Decoded messages_delete_bulk(Args& args) {
  auto input = read_bulk_delete(args);
  if (!input) return std::unexpected(input.error());
  // Needs its own writer, because the result is more than a count.
  return make_task_body(commands::messages_delete_bulk, std::move(*input), bulk_delete_result_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
