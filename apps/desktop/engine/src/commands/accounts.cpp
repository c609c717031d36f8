/*
 * Connects the account and mailbox commands to their use cases in two layers. The handlers decode
 * the call's arguments and bind the result, the command function and a JSON writer into a body;
 * the functions above them take the context and the decoded input and call the use case. Arguments
 * that fail to decode return before a body exists, so no use case runs on them. Commands that wait
 * are bound with make_task_body, the others with make_body.
 */
#include "larkspine/mail/desktop/commands/accounts.hpp"

#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/commands/mailboxes.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/accounts.hpp>
#include <larkspine/mail/desktop/wire/mailboxes.hpp>

#include "handlers.hpp"
#include "usecases/mailboxes.hpp"

namespace larkspine::mail::desktop::commands {

Result<std::vector<Account>> accounts_list(CommandContext& context, NoArguments) {
  return list_account_views(context.state);
}

// The context is unnamed because the answer depends on the address alone.
Result<std::optional<ProviderPresetView>> provider_preset(CommandContext&, ProviderPresetInput input) {
  return provider_preset_view(input.address);
}

asio::awaitable<Result<Account>> account_add(CommandContext& context, AccountSetupInput input) {
  // The context is held by reference across the wait, so it must outlive this coroutine, while the
  // input is the coroutine's own. The time passed is that of the start, not of the end.
  co_return co_await add_account(context.state, context.engine.server_trust(), std::move(input),
                                 context.engine.clock().unix_seconds());
}

Result<void> account_remove(CommandContext& context, AccountIdInput input) {
  return remove_account(context.state, input.account_id);
}

asio::awaitable<Result<std::vector<MailboxEntry>>> mailboxes_list(CommandContext& context, AccountIdInput input) {
  // The desktop:: is needed: plain lookup would stop at the command of the same name in this
  // namespace.
  co_return co_await desktop::mailboxes_list(context.state, context.engine.server_trust(), std::move(input.account_id),
                                             context.engine.clock().unix_seconds());
}

asio::awaitable<Result<std::optional<std::string>>> mailbox_archive_name(CommandContext& context,
                                                                         AccountIdInput input) {
  co_return co_await desktop::mailbox_archive_name(context.state, context.engine.server_trust(),
                                                   std::move(input.account_id));
}

namespace handlers {

Decoded account_add(Args& args) {
  auto value = args.value_to_wipe("input");
  if (!value) return std::unexpected(value.error());
  // The first star opens the expected, the second the value it refers to.
  auto input = decode_account_setup_input(**value);
  if (!input) return std::unexpected(args.invalid("input", input.error()));
  return make_task_body(commands::account_add, std::move(*input), account_view_to_json);
}

Decoded account_remove(Args& args) {
  auto input = read_account_id(args);
  if (!input) return std::unexpected(input.error());
  // No writer is passed, since success carries no value.
  return make_body(commands::account_remove, std::move(*input));
}

Decoded mailboxes_list(Args& args) {
  auto input = read_account_id(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::mailboxes_list, std::move(*input), mailbox_entries_to_json);
}

Decoded mailbox_archive_name(Args& args) {
  auto input = read_account_id(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::mailbox_archive_name, std::move(*input), optional_mailbox_name_to_json);
}

// Nothing is read from the arguments, so decoding cannot fail here.
Decoded accounts_list(Args&) { return make_body(commands::accounts_list, NoArguments{}, accounts_to_json); }

Decoded provider_preset(Args& args) {
  auto address = args.text("address");
  if (!address) return std::unexpected(address.error());
  return make_body(commands::provider_preset, ProviderPresetInput{std::move(*address)}, optional_preset_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
