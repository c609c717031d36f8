#include "larkspine/mail/desktop/commands/pgp.hpp"

#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/accounts.hpp>
#include <larkspine/mail/desktop/wire/pgp.hpp>

#include "handlers.hpp"

#include <array>

namespace larkspine::mail::desktop::commands {

namespace {

// The account lookup the OpenPGP commands use.
PgpAccountResolver account_resolver(state::AppState& state) {
  return [&state](std::string_view account_id) -> Result<PgpAccountView> {
    auto view = load_account(state, account_id);
    if (!view) return std::unexpected(std::move(view.error()));
    return PgpAccountView{view->id, view->display_name, view->email_address};
  };
}

// A record of three texts given as an object or as an array in field order.
template <class Record>
std::expected<Record, std::string> decode_text_record(const json::Json& value, std::string_view record_name,
                                                      const std::array<std::string_view, 3>& fields) {
  auto reader = json::ObjectReader::open(value, fields, record_name);
  if (!reader) return std::unexpected(reader.error());
  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto text = reader->required_string(fields[i]);
    if (!text) return std::unexpected(text.error());
    texts[i] = std::move(*text);
  }
  return Record{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

template <class Record>
std::expected<Record, std::string> read_input(Args& args, std::string_view record_name,
                                              const std::array<std::string_view, 3>& fields) {
  auto value = args.value("input");
  if (!value) return std::unexpected(value.error());
  auto input = decode_text_record<Record>(**value, record_name, fields);
  if (!input) return std::unexpected(args.invalid("input", input.error()));
  return input;
}

}  // namespace

Result<std::string> pgp_import_peer_key(CommandContext& context, PgpImportInput input) {
  return desktop::pgp_import_peer_key(*context.state.pgp, account_resolver(context.state), input);
}

Result<void> pgp_verify_peer_key(CommandContext& context, PgpVerifyInput input) {
  return desktop::pgp_verify_peer_key(*context.state.pgp, account_resolver(context.state), input);
}

Result<std::optional<std::string>> pgp_own_fingerprint(CommandContext& context, PgpOwnFingerprintInput input) {
  return desktop::pgp_own_fingerprint(*context.state.pgp, account_resolver(context.state), input.account_id);
}

namespace handlers {

Decoded pgp_import_peer_key(Args& args) {
  auto input = read_input<PgpImportInput>(args, "PgpImportInput", {"account_id", "address", "public_key"});
  if (!input) return std::unexpected(input.error());
  return make_body(commands::pgp_import_peer_key, std::move(*input), fingerprint_object_to_json);
}

Decoded pgp_verify_peer_key(Args& args) {
  auto input = read_input<PgpVerifyInput>(args, "PgpVerifyInput", {"account_id", "address", "fingerprint"});
  if (!input) return std::unexpected(input.error());
  return make_body(commands::pgp_verify_peer_key, std::move(*input));
}

Decoded pgp_own_fingerprint(Args& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  return make_body(commands::pgp_own_fingerprint, PgpOwnFingerprintInput{std::move(*account_id)},
                   optional_fingerprint_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
