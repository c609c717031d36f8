#pragma once

// The JSON views of the account and provider-preset commands, the reader of
// account_add's `input`, and the reader of the legacy account file.

#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/core/presets.hpp>
#include <larkspine/mail/desktop/model/account.hpp>
#include <larkspine/mail/desktop/wire/args.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {

// "implicit", "start_tls_required", "plaintext_localhost_only".
[[nodiscard]] std::string_view tls_mode_wire_name(TlsMode mode);
// A record's TLS mode field: exactly one of the three names, else an
// "unknown variant" text naming the field and the accepted names.
[[nodiscard]] std::expected<TlsMode, json::Error> read_tls_mode(const json::ObjectReader& record,
                                                                std::string_view field);

// Appends the account view as compact JSON to `out`.
void account_to_json(const Account& account, std::string& out);
// The account view as compact JSON.
[[nodiscard]] std::string account_view_to_json(const Account& account);

[[nodiscard]] std::string provider_preset_view_to_json(const ProviderPresetView& view);

// A JSON array of the account views, in order; "[]" when empty.
[[nodiscard]] std::string accounts_to_json(const std::vector<Account>& accounts);
// The preset view, or null.
[[nodiscard]] std::string optional_preset_to_json(const std::optional<ProviderPresetView>& view);

// account_add's `input`, given as an object or as an array of the ten values
// in field order; TLS mode names and ports are checked here. The password's
// copy in `value` is wiped.
[[nodiscard]] std::expected<AccountSetupInput, json::Error> decode_account_setup_input(json::Json& value);

// The legacy account file's text: a JSON array of account records.
[[nodiscard]] std::expected<std::vector<store::LegacyAccountV1>, json::Error> read_legacy_accounts(
    std::string_view text);

// The `accountId` of the account-scoped commands.
[[nodiscard]] std::expected<AccountIdInput, std::string> read_account_id(commands::Args& args);
// `input`: the setup form; the password in the arguments is wiped once read.
[[nodiscard]] std::expected<AccountSetupInput, std::string> read_account_setup(commands::Args& args);
// `address`.
[[nodiscard]] std::expected<ProviderPresetInput, std::string> read_provider_preset(commands::Args& args);

}  // namespace larkspine::mail::desktop
