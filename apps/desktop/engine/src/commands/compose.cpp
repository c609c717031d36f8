// The compose and outbox commands: their arguments decoded by the wire
// readers, the send, draft and outbox use cases, and the wire views.

#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/accounts.hpp>
#include <larkspine/mail/desktop/wire/compose.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>

#include "handlers.hpp"
#include "usecases/drafts.hpp"
#include "usecases/outbox.hpp"
#include "usecases/send.hpp"

namespace larkspine::mail::desktop::commands {

namespace {

// Compose reads only files that the open panel returned in this run: the page
// cannot make the app upload any other local file.
Result<void> check_attachment_paths(const Engine& engine, const ComposeInput& input) {
  // The first refused path ends the check and fails the whole command; a message without
  // attachments passes.
  for (const std::string& path : input.attachment_paths) {
    if (engine.local_files().may_read(path)) continue;
    // The error carries two texts: a sentence that tells the user what to do, and a fixed code as
    // the diagnostic.
    return std::unexpected(with_diagnostic(with_message(new_mail_error(MailErrorKind::PolicyViolation),
                                                        "That file was not picked in this window. Attach it again."),
                                           "compose.attachment_not_picked"));
  }
  return {};
}

asio::awaitable<Result<SavedDraft>> message_save_draft(CommandContext& context, ComposeInput input) {
  // Checked here and not while decoding, because the list of picked files belongs to the engine,
  // which a decoder does not have. It must come before the use case, which is given the input by
  // move.
  if (auto picked = check_attachment_paths(context.engine, input); !picked) {
    co_return std::unexpected(std::move(picked.error()));
  }
  co_return co_await desktop::save_draft(context.state, context.engine.server_trust(), std::move(input));
}

asio::awaitable<Result<SendOutcome>> message_send(CommandContext& context, ComposeInput input) {
  // Checked again for sending: the input comes from the page with each call, so a check made for
  // an earlier draft says nothing about these paths.
  if (auto picked = check_attachment_paths(context.engine, input); !picked) {
    co_return std::unexpected(std::move(picked.error()));
  }
  co_return co_await desktop::send_message(context.state, context.engine.server_trust(), std::move(input),
                                           context.engine.clock().unix_seconds());
}

asio::awaitable<Result<std::uint32_t>> outbox_send_now(CommandContext& context, AccountIdInput input) {
  // Kept in a local so that the raw pointer passed below stays valid until the awaited pass has
  // finished.
  const auto notifier = context.engine.notifier();
  // The clock itself is passed, not one reading as in message_send, so the use case can take the
  // time again while it works.
  co_return co_await desktop::outbox_send_now(context.state, context.engine.server_trust(), std::move(input.account_id),
                                              &context.engine.clock(), notifier.get());
}

Result<std::vector<store::OutboxEntry>> outbox_list(CommandContext& context, AccountIdInput input) {
  return desktop::outbox_list(context.state, input.account_id);
}

// Shared by the draft and send commands, so both report the same errors. A missing argument and
// one that does not decode fail at separate steps; the second is reported under the name
// "compose".
std::expected<ComposeInput, std::string> read_compose(Args& args) {
  auto value = args.value("compose");
  if (!value) return std::unexpected(value.error());
  auto input = desktop::read_compose_input(**value);
  if (!input) return std::unexpected(args.invalid("compose", input.error()));
  return input;
}

}  // namespace

namespace handlers {

Decoded message_save_draft(Args& args) {
  auto input = read_compose(args);
  if (!input) return std::unexpected(input.error());
  // The attachment paths are still unchecked at this point; that happens when the body runs.
  return make_task_body(commands::message_save_draft, std::move(*input), desktop::saved_draft_to_json);
}

Decoded message_send(Args& args) {
  auto input = read_compose(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::message_send, std::move(*input), desktop::send_report_to_json);
}

Decoded outbox_send_now(Args& args) {
  auto input = read_account_id(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::outbox_send_now, std::move(*input), count_to_json);
}

Decoded outbox_list(Args& args) {
  auto input = read_account_id(args);
  if (!input) return std::unexpected(input.error());
  // Bound with make_body, as the list is read without waiting.
  return make_body(commands::outbox_list, std::move(*input), outbox_rows_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
