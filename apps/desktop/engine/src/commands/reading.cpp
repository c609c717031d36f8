/*
 * Binds the message view's arguments to its awaitable use case and the encoder of its answer.
 */
#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/messages.hpp>

#include "handlers.hpp"
#include "usecases/reading.hpp"

namespace larkspine::mail::desktop::commands::handlers {

namespace {

// Passes on `after_answer` along with the state, so the use case can leave work that runs once the
// answer is out.
asio::awaitable<Result<MessageDetail>> run_message_get(CommandContext& context, MessageGetInput input) {
  return desktop::message_get(context.state, context.engine, std::move(input), context.after_answer);
}

}  // namespace

Decoded message_get(Args& args) {
  auto input = read_message_get(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(run_message_get, std::move(*input), message_detail_to_json);
}

}  // namespace larkspine::mail::desktop::commands::handlers
