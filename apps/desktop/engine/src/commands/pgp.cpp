/*
 * Decodes the OpenPGP commands and binds them to their use cases. Each handler reads its arguments
 * into an input record and wraps the typed command of the same name in a body. Nothing touches the
 * key state until that body is run with a context. The typed command then passes the state's `pgp`
 * and an account resolver, built from the same state, to the use case.
 */
#include "larkspine/mail/desktop/commands/pgp.hpp"

#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/pgp.hpp>

#include "handlers.hpp"
#include "usecases/pgp.hpp"

namespace larkspine::mail::desktop::commands {

namespace {

// Fails in two ways: a failed look-up of `input` passes on the error of `args.value`, while a
// value that `read` refuses is worded by `args.invalid` under that name.
template <class Record>
std::expected<Record, std::string> read_input(Args& args,
                                              std::expected<Record, json::Error> (*read)(const json::Json& value)) {
  auto value = args.value("input");
  if (!value) return std::unexpected(value.error());
  auto input = read(**value);
  if (!input) return std::unexpected(args.invalid("input", input.error()));
  return input;
}

}  // namespace

Result<std::string> pgp_import_peer_key(CommandContext& context, PgpImportInput input) {
  return desktop::pgp_import_peer_key(*context.state.pgp, pgp_account_resolver(context.state), input);
}

Result<void> pgp_verify_peer_key(CommandContext& context, PgpVerifyInput input) {
  return desktop::pgp_verify_peer_key(*context.state.pgp, pgp_account_resolver(context.state), input);
}

Result<std::optional<std::string>> pgp_own_fingerprint(CommandContext& context, PgpOwnFingerprintInput input) {
  return desktop::pgp_own_fingerprint(*context.state.pgp, pgp_account_resolver(context.state), input.account_id);
}

namespace handlers {

Decoded pgp_import_peer_key(Args& args) {
  auto input = read_input(args, read_pgp_import_input);
  if (!input) return std::unexpected(input.error());
  return make_body(commands::pgp_import_peer_key, std::move(*input), fingerprint_object_to_json);
}

Decoded pgp_verify_peer_key(Args& args) {
  auto input = read_input(args, read_pgp_verify_input);
  if (!input) return std::unexpected(input.error());
  // No encoder is given, because this command's result carries no value.
  return make_body(commands::pgp_verify_peer_key, std::move(*input));
}

Decoded pgp_own_fingerprint(Args& args) {
  // Reads a bare `accountId` argument, not an `input` record like the other two.
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  return make_body(commands::pgp_own_fingerprint, PgpOwnFingerprintInput{std::move(*account_id)},
                   optional_fingerprint_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
