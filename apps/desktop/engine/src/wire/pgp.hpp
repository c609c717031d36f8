#pragma once

// The JSON views of the OpenPGP key commands, and the readers of their
// `input` records.

#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/desktop/wire/args.hpp>

#include <expected>
#include <optional>
#include <string>

namespace larkspine::mail::desktop {

// {"fingerprint": …}
[[nodiscard]] std::string fingerprint_object_to_json(const std::string& fingerprint);
// The fingerprint as a JSON string, or null.
[[nodiscard]] std::string optional_fingerprint_to_json(const std::optional<std::string>& fingerprint);

// pgp_import_peer_key's `input`: account_id, address and public_key, given as
// an object or as an array in that order.
[[nodiscard]] std::expected<PgpImportInput, json::Error> read_pgp_import_input(const json::Json& value);
// pgp_verify_peer_key's `input`: account_id, address and fingerprint, the same way.
[[nodiscard]] std::expected<PgpVerifyInput, json::Error> read_pgp_verify_input(const json::Json& value);

// The commands' `input` object.
[[nodiscard]] std::expected<PgpImportInput, std::string> read_pgp_import(commands::Args& args);
[[nodiscard]] std::expected<PgpVerifyInput, std::string> read_pgp_verify(commands::Args& args);

}  // namespace larkspine::mail::desktop
