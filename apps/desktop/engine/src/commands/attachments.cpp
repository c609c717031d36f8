/*
 * Decodes the attachment commands and binds them to their use cases. The run_ functions adapt each
 * use case, which wants the state and the engine, to the one form a body can call: a context and
 * one input. Fetching and saving are awaited; the suggested name is worked out directly.
 */
#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/attachments.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>

#include "handlers.hpp"
#include "usecases/attachments.hpp"

namespace larkspine::mail::desktop::commands::handlers {

namespace {

// Not a coroutine itself: it passes on the use case's awaitable, which does its work when the body
// awaits it.
asio::awaitable<Result<AttachmentPayload>> run_attachment_get(CommandContext& context, AttachmentRef input) {
  return desktop::attachment_get(context.state, context.engine, std::move(input));
}

asio::awaitable<Result<std::string>> run_attachment_save(CommandContext& context, AttachmentSaveInput input) {
  return desktop::attachment_save(context.state, context.engine, std::move(input));
}

// Needs neither state nor engine, so the name depends on the input alone.
Result<std::string> run_attachment_suggested_name(CommandContext&, SuggestedNameInput input) {
  return desktop::attachment_suggested_name(std::move(input));
}

}  // namespace

Decoded attachment_get(Args& args) {
  auto input = read_attachment_ref(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(run_attachment_get, std::move(*input), attachment_payload_to_json);
}

Decoded attachment_save(Args& args) {
  auto input = read_attachment_save(args);
  if (!input) return std::unexpected(input.error());
  // Success carries a string, hence the plain text writer; attachment_get has a payload and a
  // writer of its own.
  return make_task_body(run_attachment_save, std::move(*input), text_to_json);
}

Decoded attachment_suggested_name(Args& args) {
  auto input = read_suggested_name(args);
  if (!input) return std::unexpected(input.error());
  return make_body(run_attachment_suggested_name, std::move(*input), text_to_json);
}

}  // namespace larkspine::mail::desktop::commands::handlers
