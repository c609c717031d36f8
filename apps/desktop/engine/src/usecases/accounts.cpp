// The account commands' use cases: listing, the provider preset, adding and
// removing an account.

#include "larkspine/mail/desktop/model/accounts.hpp"

#include <larkspine/mail/core/presets.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/mime/build.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include "imap_ops/server_checks.hpp"
#include "usecases/accounts.hpp"

namespace larkspine::mail::desktop {

std::string login_user_name(const AccountSetupInput& input) {
  if (!trim_white_space(input.username).empty()) return input.username;
  return input.email_address;
}

Result<std::vector<Account>> list_account_views(const state::AppState& state) {
  auto accounts = store::list_accounts(state.accounts);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  std::vector<Account> views;
  views.reserve(accounts->size());
  for (const auto& account : *accounts) views.push_back(account_view(account));
  return views;
}

std::optional<ProviderPresetView> provider_preset_view(std::string_view address) {
  const auto preset = provider_preset_for_address(address);
  if (!preset) return std::nullopt;
  return clone_provider_preset(*preset);
}

namespace {

MailError setup_refused(std::string_view message, std::string_view diagnostic) {
  return with_diagnostic(with_message(new_mail_error(MailErrorKind::AccountConfigurationInvalid), message), diagnostic);
}

// The display name and the address go into the From field of every message;
// what no header may hold is refused here rather than at every later send.
std::optional<MailError> refused_header_text(const AccountSetupInput& input) {
  if (!mime::is_valid_display_name(input.display_name)) {
    return setup_refused(
        "The display name cannot contain line breaks or NUL characters, and can be at most 998 bytes long.",
        "accounts.invalid_display_name");
  }
  if (mime::has_forbidden_header_byte(input.email_address)) {
    return setup_refused("The email address cannot contain line breaks or NUL characters.",
                         "accounts.invalid_email_address");
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<Account>> add_account(state::AppState& state, ServerTrust trust, AccountSetupInput input,
                                             std::int64_t now) {
  if (auto refused = refused_header_text(input)) co_return std::unexpected(std::move(*refused));
  const std::string username = login_user_name(input);
  const Uuid account_id = new_uuid_v4();
  const std::string id_text = account_id.to_string();
  Account summary{id_text, input.display_name, input.email_address, input.imap, input.smtp, username};

  // The two checks run one after the other, IMAP first; nothing is stored yet.
  if (auto imap = co_await imap_ops::check_imap_login(imap_params_for_account(summary, input.password), trust.imap);
      !imap) {
    co_return std::unexpected(std::move(imap.error()));
  }
  if (auto smtp = co_await imap_ops::check_smtp_login(smtp_params_for_account(summary, input.password), trust.smtp);
      !smtp) {
    co_return std::unexpected(std::move(smtp.error()));
  }

  // Recorded before the password is written: a start after a kill from here
  // on finds the item as this data folder's own and deletes it.
  if (auto recorded = store::record_keychain_items(state.accounts, account_id); !recorded) {
    co_return std::unexpected(std::move(recorded.error()));
  }
  if (auto stored = set_keychain_secret(*state.keychain, id_text, input.password.view()); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  auto inserted = [&]() -> Result<void> {
    store::LegacyAccountV1 fields{
        id_text,        input.display_name, input.email_address, input.imap.host, input.imap.port,
        input.imap.tls, input.smtp.host,    input.smtp.port,     input.smtp.tls,  username};
    auto record = store::account_from_legacy(std::move(fields), now);
    if (!record) return std::unexpected(std::move(record.error()));
    store::LockedConnection conn = state.accounts.db->lock();
    return store::insert_account(state.accounts, conn, *record);
  }();
  if (!inserted) {
    // The record stays: the next start deletes whatever this left.
    delete_keychain_secret(*state.keychain, id_text);
    co_return std::unexpected(std::move(inserted.error()));
  }
  co_return summary;
}

Result<void> remove_account(state::AppState& state, std::string_view account_id) {
  auto id = parse_account_id(account_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // An account stored before items were recorded gets its record now, so a
  // kill before its items are deleted leaves them to the next start.
  if (auto recorded = store::record_stored_account_keychain_items(state.accounts, *id); !recorded) return recorded;
  auto deleted = store::delete_account(state.accounts, *id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (!*deleted) {
    return std::unexpected(
        with_diagnostic(new_mail_error(MailErrorKind::AccountConfigurationInvalid), "store.accounts.remove_not_found"));
  }
  // The secrets are named by the canonical id text, the form account_add
  // stored them under, whatever form the id was given in.
  const std::string canonical = id->to_string();
  if (auto forgotten = forget_account_secrets(*state.pgp, canonical); !forgotten) return forgotten;
  delete_keychain_secret(*state.keychain, canonical);
  // Best effort: a record left behind only has the next start look again.
  (void)store::forget_keychain_items(state.accounts, canonical);
  return {};
}

}  // namespace larkspine::mail::desktop

namespace larkspine::mail::desktop {

Result<std::vector<Account>> accounts_list(commands::CommandContext& context, commands::NoArguments) {
  return list_account_views(context.state);
}

Result<std::optional<ProviderPresetView>> provider_preset(commands::CommandContext&, ProviderPresetInput input) {
  return provider_preset_view(input.address);
}

asio::awaitable<Result<Account>> account_add(commands::CommandContext& context, AccountSetupInput input) {
  co_return co_await add_account(context.state, context.trust(), std::move(input), context.clock().unix_seconds());
}

Result<void> account_remove(commands::CommandContext& context, AccountIdInput input) {
  return remove_account(context.state, input.account_id);
}

}  // namespace larkspine::mail::desktop
