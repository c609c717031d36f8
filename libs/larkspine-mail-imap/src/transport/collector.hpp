// What one command collects: every response up to its tagged completion,
// counted and bounded per command. Shared by the one-command runner and the
// pipeline that keeps several commands in flight.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "larkspine/mail/imap/runner.hpp"

namespace larkspine::mail::imap {

class ResponseCollector {
 public:
  ResponseCollector(std::string_view operation, MailErrorKind refusal) : operation_(operation), refusal_(refusal) {}

  // Counts the response (at most kMaxResponsesPerCommand, kMaxBytesPerCommand
  // on the wire) and keeps what it carries for the command.
  [[nodiscard]] Result<void> add(Response& response, std::size_t wire_bytes);
  // The record after the command's own tagged completion (already added):
  // OK applies its code, NO is the refusal kind, anything else BAD.
  [[nodiscard]] Result<CommandResponses> finish(const StatusResponse& completion) &&;

  [[nodiscard]] const std::string& operation() const { return operation_; }

 private:
  std::string operation_;
  MailErrorKind refusal_;
  CommandResponses collected_;
  std::size_t responses_ = 0;
  std::size_t bytes_ = 0;
};

// Collects the rest of the responses of the command with `tag` into
// `collector` (which may hold some already) up to its tagged completion.
[[nodiscard]] asio::awaitable<Result<CommandResponses>> collect_command_responses(ImapSession& session,
                                                                                  std::string_view tag,
                                                                                  ResponseCollector collector,
                                                                                  policy::Clock::time_point deadline);

// Logs a command failure (warn, with its kind) and returns it.
MailError logged_command_error(MailError error);

}  // namespace larkspine::mail::imap
