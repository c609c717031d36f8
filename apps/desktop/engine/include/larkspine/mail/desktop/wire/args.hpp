#pragma once

// Reading the top-level arguments of one invocation, and the shell's own
// rejection texts (plain texts, never error objects).

#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/desktop/model/no_arguments.hpp>
#include <larkspine/mail/desktop/credentials.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace larkspine::mail::desktop::commands {

// "Command <name> not found": the answer to a name that has no row.
[[nodiscard]] std::string command_not_found_text(std::string_view name);
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message);
[[nodiscard]] std::string missing_key_message(std::string_view command, std::string_view key);
[[nodiscard]] std::string state_not_managed_text(std::string_view command);

// Every error is the shell's full text naming the command and the key.
class Args {
 public:
  Args(std::string_view command, json::Json& args) : command_(command), args_(args) {}

  [[nodiscard]] std::string_view command() const noexcept { return command_; }

  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const;
  // A text that is a secret: its copy in the arguments is wiped once read,
  // also when it has the wrong type.
  [[nodiscard]] std::expected<SecretText, std::string> secret_text(std::string_view key);
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  [[nodiscard]] std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view key) const;
  [[nodiscard]] std::expected<bool, std::string> boolean(std::string_view key) const;
  [[nodiscard]] std::expected<const json::Json*, std::string> value(std::string_view key) const;
  // The same, for a reader that wipes the secrets it took out.
  [[nodiscard]] std::expected<json::Json*, std::string> value_to_wipe(std::string_view key);
  [[nodiscard]] std::string invalid(std::string_view key, std::string_view message) const {
    return invalid_args_text(command_, key, message);
  }

  // The value of `key` read by `decode` (value -> std::expected<T, text>);
  // the decoder's error becomes the shell's text naming the key.
  template <class Decode>
  [[nodiscard]] auto decoded(std::string_view key, Decode decode) const
      -> std::expected<typename std::invoke_result_t<Decode, const json::Json&>::value_type, std::string> {
    auto found = value(key);
    if (!found) return std::unexpected(found.error());
    return checked(key, decode(**found));
  }
  // The same for a decoder that wipes the secrets it took out of the value.
  template <class Decode>
  [[nodiscard]] auto decoded_to_wipe(std::string_view key, Decode decode)
      -> std::expected<typename std::invoke_result_t<Decode, json::Json&>::value_type, std::string> {
    auto found = value_to_wipe(key);
    if (!found) return std::unexpected(found.error());
    return checked(key, decode(**found));
  }

 private:
  template <class Value, class Error>
  [[nodiscard]] std::expected<Value, std::string> checked(std::string_view key,
                                                          std::expected<Value, Error> decoded) const {
    if (!decoded) return std::unexpected(invalid(key, decoded.error()));
    return std::move(*decoded);
  }

  std::string_view command_;
  json::Json& args_;
};

// The reader of a command without arguments: any arguments are ignored.
[[nodiscard]] std::expected<NoArguments, std::string> read_no_arguments(Args& args);

// The `limit` of the listing commands: default applied, 0 counts as 1, capped at 500.
[[nodiscard]] std::uint32_t listing_limit(std::optional<std::uint32_t> requested, std::uint32_t default_limit);

}  // namespace larkspine::mail::desktop::commands
