/*
 * Decodes the commands that list, sync and search messages and binds them to their use cases. The
 * run_ functions unpack the context into the state and engine that the use cases take, and pass on
 * their awaitables without waiting themselves.
 */
#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/messages.hpp>

#include "handlers.hpp"
#include "usecases/messages.hpp"
#include "usecases/sync.hpp"

namespace larkspine::mail::desktop::commands::handlers {

namespace {

using Summaries = std::vector<MessageSummary>;

asio::awaitable<Result<Summaries>> run_messages_list(CommandContext& context, MailboxListingInput input) {
  return desktop::messages_list(context.state, context.engine, std::move(input));
}

asio::awaitable<Result<MailboxSyncResult>> run_mailbox_sync(CommandContext& context, MailboxListingInput input) {
  return desktop::mailbox_sync(context.state, context.engine, std::move(input));
}

asio::awaitable<Result<Summaries>> run_messages_search(CommandContext& context, MessagesSearchInput input) {
  return desktop::messages_search(context.state, context.engine, std::move(input));
}

}  // namespace

Decoded messages_list(Args& args) {
  // Shares its reader with mailbox_sync; the two differ in the number passed, 50 here and 100
  // there.
  auto input = read_listing(args, 50);
  if (!input) return std::unexpected(input.error());
  return make_task_body(run_messages_list, std::move(*input), summaries_to_json);
}

Decoded mailbox_sync(Args& args) {
  auto input = read_listing(args, 100);
  if (!input) return std::unexpected(input.error());
  return make_task_body(run_mailbox_sync, std::move(*input), mailbox_sync_result_to_json);
}

Decoded messages_search(Args& args) {
  auto input = read_messages_search(args);
  if (!input) return std::unexpected(input.error());
  // Written like messages_list, so the page gets found and listed messages in the same form.
  return make_task_body(run_messages_search, std::move(*input), summaries_to_json);
}

}  // namespace larkspine::mail::desktop::commands::handlers
