// The account as the commands load it: its id, its stored view, its server
// logins and the provider drift warning.

#include "larkspine/mail/desktop/model/accounts.hpp"

#include <larkspine/mail/core/presets.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/store/accounts.hpp>

namespace larkspine::mail::desktop {

// Text that is not a UUID gets the message of a vanished account, as the user can do nothing
// different about it; the diagnostic tells the two apart.
Result<Uuid> parse_account_id(std::string_view text) {
  auto id = parse_uuid(text);
  if (!id) {
    return std::unexpected(with_diagnostic(
        with_message(new_mail_error(MailErrorKind::AccountConfigurationInvalid), "This account no longer exists."),
        "accounts.bad_id"));
  }
  return *id;
}

// The text is parsed first, so the store is asked by Uuid and malformed ids never reach it.
Result<Account> load_account(const state::AppState& state, std::string_view account_id) {
  auto id = parse_account_id(account_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto account = store::get_account(state.accounts, *id);
  if (!account) return std::unexpected(std::move(account.error()));
  return account_view(*account);
}

// Takes the secret by value and moves it into the login. The user name is the account's single
// one, shared with SMTP; host, port and TLS come from the IMAP settings.
policy::ServerLogin imap_params_for_account(const Account& account, SecretText secret) {
  return policy::ServerLogin{account.imap.host, account.username, std::move(secret), account.imap.port,
                             account.imap.tls};
}

policy::ServerLogin smtp_params_for_account(const Account& account, SecretText secret) {
  return policy::ServerLogin{account.smtp.host, account.username, std::move(secret), account.smtp.port,
                             account.smtp.tls};
}

// Swaps the message of an error for advice when the preset's IMAP host differs from the stored
// one; otherwise the error comes back as it was.
MailError provider_drift_warning(const Account& account, MailError error) {
  const auto preset = provider_preset_for_address(account.email_address);
  if (!preset || !preset->imap) return error;
  // The IMAP host alone decides: a preset that differs just in port or SMTP host leaves the error
  // unchanged.
  if (preset->imap->host == account.imap.host) return error;
  const std::string text = "This account is still set to " + account.imap.host + ", but the domain now uses " +
                           std::string(preset->imap->host) +
                           ". Remove the account and add it again with the current server settings.";
  return with_message(std::move(error), truncate_with_ellipsis(text, 256));
}

}  // namespace larkspine::mail::desktop
