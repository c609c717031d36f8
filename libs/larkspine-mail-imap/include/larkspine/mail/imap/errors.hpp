// IMAP failures as MailError: one builder per failure class of the protocol layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "larkspine/mail/core/error.hpp"

namespace larkspine::mail::imap {

// One failure of the protocol layer, before it becomes a MailError.
struct ImapFailure {
  enum class Kind : std::uint8_t {
    Io,   // io_class names the class
    Bad,  // text: the server's text
    No,   // text: response code and server text
    ConnectionLost,
    Unparseable,
    ArgumentInvalid,
    AppendNotAccepted,
  };
  Kind kind = Kind::Io;
  std::string io_class;
  std::string text;
};

// Name of the I/O class of a stream or socket failure ("ConnectionRefused", "TimedOut", ...).
[[nodiscard]] std::string_view io_error_class_name(std::error_code error);

[[nodiscard]] MailError imap_io_error(std::string_view io_class, std::string_view step);
[[nodiscard]] MailError imap_connection_lost_error(std::string_view step);
[[nodiscard]] MailError imap_timeout_error(std::string_view step);
// A failure with the kind and a diagnostic cut at 512 bytes.
[[nodiscard]] MailError imap_error(MailErrorKind kind, std::string_view diagnostic);

// A refusal that the server gave because the mailbox does not exist (its
// NONEXISTENT response code, TRYCREATE for the target of a COPY, MOVE or
// APPEND, or a SELECT refused for a name its listing does not hold): kind and diagnostic kept, the message saying so.
inline constexpr std::string_view kMailboxGoneMessage = "This folder no longer exists on the server.";
[[nodiscard]] MailError mailbox_gone_error(MailError refusal);
[[nodiscard]] bool is_mailbox_gone(const MailError& error);

// `refusal` is the kind for a NO; AuthenticationFailed runs the login-refusal classifier.
[[nodiscard]] MailError map_imap_error(const ImapFailure& failure, std::string_view step, MailErrorKind refusal);

// Which kind a refused login is, from the response code and text of the NO.
[[nodiscard]] MailErrorKind classify_login_refusal(std::string_view refusal_text);

}  // namespace larkspine::mail::imap
