/*
 * Typed access to a command's JSON arguments, with the error texts for those that are missing or
 * of the wrong type. The typed readers go through value(), which turns an absent key into an
 * error, and the optional ones test absent() first so that absence becomes an empty optional.
 * Secrets are read through secret_text, which also wipes the source.
 */
#include "larkspine/mail/desktop/wire/args.hpp"

#include <larkspine/crypto/secret_bytes.hpp>

#include <algorithm>

namespace larkspine::mail::desktop::commands {

namespace {

std::string describe_type(const json::Json& value) { return std::string(json::type_name(value)); }

// A missing key, an explicit null and arguments that are not an object all count as absent. The
// order of the tests matters: the const lookup is only valid on an object that has the key.
bool absent(const json::Json& args, const std::string& key) {
  return !args.is_object() || !args.contains(key) || args[key].is_null();
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// For key `input` of command `account_add` and message "m" this gives: invalid args `input` for
// command `account_add`: m.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

std::string missing_key_message(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string state_not_managed_text(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. The start-up hook has not handed over the application state.";
}

// The pointer refers into the arguments themselves, not to a copy, so it must not outlive them.
std::expected<const json::Json*, std::string> Args::value(std::string_view key) const {
  const std::string k(key);
  if (absent(args_, k)) return std::unexpected(invalid(key, missing_key_message(command_, key)));
  return &args_[k];
}

// The same lookup as value(), but mutable, so that the caller can overwrite the argument in place.
std::expected<json::Json*, std::string> Args::value_to_wipe(std::string_view key) {
  const std::string k(key);
  if (absent(args_, k)) return std::unexpected(invalid(key, missing_key_message(command_, key)));
  return &args_[k];
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string())
    return std::unexpected(invalid(key, "invalid type: " + describe_type(**v) + ", expected a string"));
  return (*v)->get<std::string>();
}

std::expected<SecretText, std::string> Args::secret_text(std::string_view key) {
  // text() returns a copy, so it has to run before the wipe. A later read of the same key no
  // longer finds the secret.
  auto read = text(key);
  const std::string k(key);
  if (args_.is_object() && args_.contains(k) && args_[k].is_string()) {
    ::larkspine::crypto::wipe(args_[k].get_ref<std::string&>());
  }
  if (!read) return std::unexpected(read.error());
  return SecretText(std::move(*read));
}

// Only absence gives an empty optional; a value that is present but not a string is still an
// error.
std::expected<std::optional<std::string>, std::string> Args::optional_text(std::string_view key) const {
  if (absent(args_, std::string(key))) return std::optional<std::string>{};
  auto v = text(key);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>{std::move(*v)};
}

std::expected<std::uint32_t, std::string> Args::u32(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  auto number = json::read_int<std::uint32_t>(**v);
  if (!number) return std::unexpected(invalid(key, number.error()));
  return *number;
}

std::expected<std::optional<std::uint32_t>, std::string> Args::optional_u32(std::string_view key) const {
  if (absent(args_, std::string(key))) return std::optional<std::uint32_t>{};
  auto v = u32(key);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint32_t>{*v};
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean())
    return std::unexpected(invalid(key, "invalid type: " + describe_type(**v) + ", expected a boolean"));
  return (*v)->get<bool>();
}

// The arguments are not looked at, so extra ones are ignored.
std::expected<NoArguments, std::string> read_no_arguments(Args&) { return NoArguments{}; }

std::uint32_t listing_limit(std::optional<std::uint32_t> requested, std::uint32_t default_limit) {
  // The default is clamped too, not just a requested value: 0 becomes 1, 1000 becomes 500, and 50
  // stays 50.
  return std::clamp<std::uint32_t>(requested.value_or(default_limit), 1, 500);
}

}  // namespace larkspine::mail::desktop::commands
