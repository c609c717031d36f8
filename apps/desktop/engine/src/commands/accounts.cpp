#include "larkspine/mail/desktop/commands/accounts.hpp"

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/presets.hpp>
#include <larkspine/crypto/secret_bytes.hpp>
#include <larkspine/mail/desktop/commands/mailboxes.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include "handlers.hpp"

#include <array>

namespace larkspine::mail::desktop::commands {

Result<std::vector<AccountView>> accounts_list(CommandContext& context, NoArguments) {
  auto accounts = store::list_accounts(context.state.accounts);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  std::vector<AccountView> views;
  views.reserve(accounts->size());
  for (const auto& account : *accounts) views.push_back(account_view(account));
  return views;
}

Result<std::optional<ProviderPresetView>> provider_preset(CommandContext&, ProviderPresetInput input) {
  const auto preset = provider_preset_for_address(input.address);
  if (!preset) return std::optional<ProviderPresetView>{};
  return std::optional<ProviderPresetView>{clone_provider_preset(*preset)};
}

namespace {

constexpr std::array<std::string_view, 10> kSetupFields = {"display_name", "email_address", "imap_host", "imap_port",
                                                           "imap_tls",     "smtp_host",     "smtp_port", "smtp_tls",
                                                           "username",     "password"};

// The password's copy in the invocation, in either form of the record.
void wipe_password(json::Json& value) {
  json::Json* password = nullptr;
  if (value.is_object() && value.contains("password")) password = &value["password"];
  if (value.is_array() && value.size() == kSetupFields.size()) password = &value[kSetupFields.size() - 1];
  if (password != nullptr && password->is_string()) ::larkspine::crypto::wipe(password->get_ref<std::string&>());
}

std::expected<AccountSetupInput, json::Error> read_setup_input(const json::Json& value) {
  auto record = json::ObjectReader::open(value, kSetupFields, "AccountSetupInput");
  if (!record) return std::unexpected(record.error());
  AccountSetupInput input;
  std::string* texts[] = {&input.display_name, &input.email_address, &input.imap_host};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = record->required_string(kSetupFields[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  auto imap_port = record->required_uint<std::uint16_t>("imap_port");
  if (!imap_port) return std::unexpected(imap_port.error());
  input.imap_port = *imap_port;
  auto imap_tls = read_tls_mode(*record, "imap_tls");
  if (!imap_tls) return std::unexpected(imap_tls.error());
  input.imap_tls = *imap_tls;
  auto smtp_host = record->required_string("smtp_host");
  if (!smtp_host) return std::unexpected(smtp_host.error());
  input.smtp_host = std::move(*smtp_host);
  auto smtp_port = record->required_uint<std::uint16_t>("smtp_port");
  if (!smtp_port) return std::unexpected(smtp_port.error());
  input.smtp_port = *smtp_port;
  auto smtp_tls = read_tls_mode(*record, "smtp_tls");
  if (!smtp_tls) return std::unexpected(smtp_tls.error());
  input.smtp_tls = *smtp_tls;
  auto username = record->required_string("username");
  if (!username) return std::unexpected(username.error());
  input.username = std::move(*username);
  auto password = record->required_string("password");
  if (!password) return std::unexpected(password.error());
  input.password = SecretText(std::move(*password));
  // Bounded before anything is sent: a server would be handed the address or
  // the password as its login, and the address is stored and shown.
  const struct {
    std::string_view field;
    std::size_t size;
    std::size_t limit;
  } lengths[] = {{"display_name", input.display_name.size(), kMaxDisplayNameBytes},
                 {"email_address", input.email_address.size(), kMaxAddressBytes},
                 {"imap_host", input.imap_host.size(), kMaxHostBytes},
                 {"smtp_host", input.smtp_host.size(), kMaxHostBytes},
                 {"username", input.username.size(), kMaxLoginBytes},
                 {"password", input.password.view().size(), kMaxLoginBytes}};
  for (const auto& length : lengths) {
    if (length.size <= length.limit) continue;
    return std::unexpected("invalid length in field `" + std::string(length.field) + "`: longer than " +
                           std::to_string(length.limit) + " bytes");
  }
  return input;
}

std::string account_view_to_json(const AccountView& view) {
  std::string out;
  account_to_json(view, out);
  return out;
}

std::string entries_to_json(const std::vector<MailboxListEntry>& entries) { return mailbox_entries_to_json(entries); }

std::string optional_name_to_json(const std::optional<std::string>& name) {
  return name ? text_to_json(*name) : std::string("null");
}

}  // namespace

std::expected<AccountSetupInput, json::Error> decode_account_setup_input(json::Json& value) {
  auto input = read_setup_input(value);
  wipe_password(value);
  return input;
}

asio::awaitable<Result<AccountView>> account_add(CommandContext& context, AccountSetupInput input) {
  co_return co_await add_account(context.state, context.engine.server_trust(), std::move(input),
                                 context.engine.clock().unix_seconds());
}

Result<void> account_remove(CommandContext& context, AccountIdInput input) {
  return remove_account(context.state, input.account_id);
}

asio::awaitable<Result<std::vector<MailboxListEntry>>> mailboxes_list(CommandContext& context, AccountIdInput input) {
  co_return co_await desktop::mailboxes_list(context.state, context.engine.server_trust(), std::move(input.account_id),
                                             context.engine.clock().unix_seconds());
}

asio::awaitable<Result<std::optional<std::string>>> mailbox_archive_name(CommandContext& context,
                                                                         AccountIdInput input) {
  co_return co_await desktop::mailbox_archive_name(context.state, context.engine.server_trust(),
                                                   std::move(input.account_id));
}

namespace handlers {

namespace {

std::expected<AccountIdInput, std::string> read_account_id(Args& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  return AccountIdInput{std::move(*account_id)};
}

}  // namespace

Decoded account_add(Args& args) {
  auto value = args.value_to_wipe("input");
  if (!value) return std::unexpected(value.error());
  auto input = decode_account_setup_input(**value);
  if (!input) return std::unexpected(args.invalid("input", input.error()));
  return make_task_body(commands::account_add, std::move(*input), account_view_to_json);
}

Decoded account_remove(Args& args) {
  auto input = read_account_id(args);
  if (!input) return std::unexpected(input.error());
  return make_body(commands::account_remove, std::move(*input));
}

Decoded mailboxes_list(Args& args) {
  auto input = read_account_id(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::mailboxes_list, std::move(*input), entries_to_json);
}

Decoded mailbox_archive_name(Args& args) {
  auto input = read_account_id(args);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::mailbox_archive_name, std::move(*input), optional_name_to_json);
}

Decoded accounts_list(Args&) { return make_body(commands::accounts_list, NoArguments{}, accounts_to_json); }

Decoded provider_preset(Args& args) {
  auto address = args.text("address");
  if (!address) return std::unexpected(address.error());
  return make_body(commands::provider_preset, ProviderPresetInput{std::move(*address)}, optional_preset_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
