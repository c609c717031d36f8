// The compose and outbox commands: their arguments decoded by the wire
// readers, the send, draft and outbox use cases, and the wire views.

#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/compose.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>

#include "handlers.hpp"
#include "usecases/drafts.hpp"
#include "usecases/outbox.hpp"
#include "usecases/send.hpp"

namespace larkspine::mail::desktop::commands {

namespace {

struct AccountIdInput {
  std::string account_id;
};

// Compose reads only files that the open panel returned in this run: the page
// cannot make the app upload any other local file.
Result<void> check_attachment_paths(const Engine& engine, const mail_ops::ComposeInput& input) {
  for (const std::string& path : input.attachment_paths) {
    if (engine.local_files().may_read(path)) continue;
    return std::unexpected(with_diagnostic(with_message(new_mail_error(MailErrorKind::PolicyViolation),
                                                        "That file was not picked in this window. Attach it again."),
                                           "compose.attachment_not_picked"));
  }
  return {};
}

asio::awaitable<Result<mail_ops::SavedDraft>> message_save_draft(CommandContext& context,
                                                                 mail_ops::ComposeInput input) {
  if (auto picked = check_attachment_paths(context.engine, input); !picked) {
    co_return std::unexpected(std::move(picked.error()));
  }
  co_return co_await mail_ops::save_draft(context.state, context.engine.server_trust(), std::move(input));
}

asio::awaitable<Result<mail_ops::SendOutcome>> message_send(CommandContext& context, mail_ops::ComposeInput input) {
  if (auto picked = check_attachment_paths(context.engine, input); !picked) {
    co_return std::unexpected(std::move(picked.error()));
  }
  co_return co_await mail_ops::send_message(context.state, context.engine.server_trust(), std::move(input),
                                            context.engine.clock().unix_seconds());
}

asio::awaitable<Result<std::uint32_t>> outbox_send_now(CommandContext& context, AccountIdInput input) {
  const auto notifier = context.engine.notifier();
  co_return co_await outbox_store::outbox_send_now(context.state, context.engine.server_trust(),
                                                   std::move(input.account_id), &context.engine.clock(),
                                                   notifier.get());
}

Result<std::vector<store::OutboxEntry>> outbox_list(CommandContext& context, AccountIdInput input) {
  return outbox_store::outbox_list(context.state, input.account_id);
}

std::expected<mail_ops::ComposeInput, std::string> read_compose(Args& args) {
  auto value = args.value("compose");
  if (!value) return std::unexpected(value.error());
  auto input = mail_ops::read_compose_input(**value);
  if (!input) return std::unexpected(args.invalid("compose", input.error()));
  return input;
}

std::expected<AccountIdInput, std::string> read_account_id(Args& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  return AccountIdInput{std::move(*account_id)};
}

}  // namespace

namespace handlers {

Decoded message_save_draft(Args& args) {
  auto input = read_compose(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::message_save_draft, std::move(*input), mail_ops::saved_draft_to_json);
}

Decoded message_send(Args& args) {
  auto input = read_compose(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::message_send, std::move(*input), mail_ops::send_report_to_json);
}

Decoded outbox_send_now(Args& args) {
  auto input = read_account_id(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::outbox_send_now, std::move(*input), count_to_json);
}

Decoded outbox_list(Args& args) {
  auto input = read_account_id(args);
  if (!input) return std::unexpected(input.error());
  return make_body(commands::outbox_list, std::move(*input), outbox_store::outbox_rows_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
