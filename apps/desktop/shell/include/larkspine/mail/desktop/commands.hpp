#pragma once

// The command dispatcher: the one invoke handler of the shell. It matches the
// command name, decodes the arguments, runs the body on the main thread or as
// a task on the runtime, and answers exactly once.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/app_handle.hpp>
#include <larkspine/mail/desktop/invocation.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail::desktop::commands {

inline constexpr std::string_view kLogTarget = "larkspine_mail_desktop::commands";

// True when the name is a registered command; it has then been answered or
// handed to a task. False leaves the invocation to the shell's not-found text.
[[nodiscard]] bool dispatch_command(AppHandle& app, Invocation invocation);

// The shell's rejection texts.
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message);
[[nodiscard]] std::string missing_key_message(std::string_view command, std::string_view key);
[[nodiscard]] std::string state_not_managed_text(std::string_view command);

// Decodes the top-level arguments of one invocation; every error is the shell's full text.
class Args {
 public:
  Args(std::string_view command, const json::Json& args) : command_(command), args_(args) {}

  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  [[nodiscard]] std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view key) const;
  [[nodiscard]] std::expected<bool, std::string> boolean(std::string_view key) const;
  [[nodiscard]] std::expected<const json::Json*, std::string> value(std::string_view key) const;
  [[nodiscard]] std::string invalid(std::string_view key, std::string_view message) const {
    return invalid_args_text(command_, key, message);
  }

 private:
  std::string_view command_;
  const json::Json& args_;
};

// A body's answer: JSON text on success, the error object on failure.
void answer(Responder& responder, const Result<std::string>& result);

// The `limit` of the listing commands: default applied, 0 counts as 1, capped at 500.
[[nodiscard]] std::uint32_t listing_limit(std::optional<std::uint32_t> requested, std::uint32_t default_limit);

// Runs `body` as its own task on the runtime; it looks up the state and its
// arguments there and answers through the responder.
void spawn_task(AppHandle& app, Invocation invocation, std::function<void(AppHandle&, Invocation&)> body);

}  // namespace larkspine::mail::desktop::commands
