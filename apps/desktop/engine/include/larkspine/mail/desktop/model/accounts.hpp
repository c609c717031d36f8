#pragma once

// Mail accounts: the id the frontend sends, the stored account as the
// commands see it, listing, adding (after proving both servers) and removing
// accounts, the one-time import of the legacy account file, and the warning
// for an account whose provider has moved its server.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/core/uuid.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/model/account.hpp>
#include <larkspine/mail/policy/server_login.hpp>
#include <larkspine/mail/store/accounts.hpp>
#include <larkspine/mail/store/handles.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}
// The trust anchors of the mail connections (engine.hpp).
struct ServerTrust;

// Any standard UUID text form, either case; anything else is "This account no
// longer exists." with "accounts.bad_id".
[[nodiscard]] Result<Uuid> parse_account_id(std::string_view text);

// parse_account_id, then the stored account as the commands see it.
[[nodiscard]] Result<Account> load_account(const state::AppState& state, std::string_view account_id);

// The login of the account's IMAP server; the secret is taken over.
[[nodiscard]] policy::ServerLogin imap_params_for_account(const Account& account, SecretText secret);
// The SMTP counterpart: the SMTP endpoint with the same (IMAP) user name.
[[nodiscard]] policy::ServerLogin smtp_params_for_account(const Account& account, SecretText secret);

// A stored account loaded with its parsed id and its password: what the
// commands and the background pass's steps work on.
struct LoadedAccount {
  Account account;
  Uuid id;
  SecretText secret;

  // The IMAP login of the account; the password is taken over.
  [[nodiscard]] policy::ServerLogin take_imap_login() { return imap_params_for_account(account, std::move(secret)); }
};

// `error` with its message replaced by the drift text when the address's
// provider preset names another IMAP host (letter case counts).
[[nodiscard]] MailError provider_drift_warning(const Account& account, MailError error);

// The user name both servers are logged in with: `username` as given unless
// it is blank, else the address as given.
[[nodiscard]] std::string login_user_name(const AccountSetupInput& input);

// Every stored account, in the order the store lists them.
[[nodiscard]] Result<std::vector<Account>> list_account_views(const state::AppState& state);

// The built-in preset of the address's domain, or none.
[[nodiscard]] std::optional<ProviderPresetView> provider_preset_view(std::string_view address);

// Logs in to IMAP and out, opens and quits an authenticated SMTP session,
// stores the password under the new id, then inserts the account (the
// password is deleted again when the insert fails). No lock gate here.
[[nodiscard]] asio::awaitable<Result<Account>> add_account(state::AppState& state, ServerTrust trust,
                                                           AccountSetupInput input, std::int64_t now);

// Deletes the account's row (with its mailboxes, messages, outbox rows and
// queued changes), its OpenPGP secrets and its password. No lock gate here.
[[nodiscard]] Result<void> remove_account(state::AppState& state, std::string_view account_id);

// "accounts.json" and "accounts.json.imported" in the data directory.
inline constexpr std::string_view kLegacyAccountsFile = "accounts.json";
inline constexpr std::string_view kLegacyImportedAccountsFile = "accounts.json.imported";

// The decoder of one legacy account file's text (the wire layer's
// read_legacy_accounts); its error is the text logged with the failure.
using LegacyAccountsReader = std::expected<std::vector<store::LegacyAccountV1>, json::Error> (*)(std::string_view);

// Moves the legacy account files into the database: each file decoded by
// `read`, merged by id, inserted in one transaction, read back and compared,
// then deleted. Without a file it does nothing.
[[nodiscard]] Result<void> import_legacy_accounts(const store::AccountsStore& accounts,
                                                  const std::filesystem::path& data_dir, std::int64_t now,
                                                  LegacyAccountsReader read);

}  // namespace larkspine::mail::desktop
