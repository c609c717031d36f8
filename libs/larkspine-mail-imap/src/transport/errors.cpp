/*
 * Maps transport, protocol and server failures to a MailError whose diagnostic has the form
 * imap.step.outcome. Operating system and resolver errors are first reduced to a class name by
 * io_error_class_name, which callers pass on to imap_io_error. Failures reported as an ImapFailure
 * go through map_imap_error, which reads the server's text only when a login is refused. The
 * diagnostics built here pass through imap_error, which bounds their length.
 */
#include "larkspine/mail/imap/errors.hpp"

#include <array>
#include <cerrno>

#include <netdb.h>

namespace larkspine::mail::imap {

namespace {

// Step "login" with outcome "timeout" gives "imap.login.timeout".
std::string fill(std::string_view step, std::string_view outcome) {
  std::string code = "imap.";
  code += step;
  code += '.';
  code += outcome;
  return code;
}

}  // namespace

// Categories with their own numbering are handled first, because their values would be misread as
// errno. What remains is compared with a few raw errno values and then with the table, where the
// first matching row wins.
std::string_view io_error_class_name(std::error_code error) {
  struct Row {
    std::errc errc;
    std::string_view name;
  };
  // The size must match the number of rows. Too many rows fail to compile, but too few leave rows
  // at the end with a zero errc and an empty name.
  static constexpr std::array<Row, 38> kRows = {{
      {std::errc::no_such_file_or_directory, "NotFound"},
      {std::errc::permission_denied, "PermissionDenied"},
      {std::errc::operation_not_permitted, "PermissionDenied"},
      {std::errc::connection_refused, "ConnectionRefused"},
      {std::errc::connection_reset, "ConnectionReset"},
      {std::errc::host_unreachable, "HostUnreachable"},
      {std::errc::network_unreachable, "NetworkUnreachable"},
      {std::errc::connection_aborted, "ConnectionAborted"},
      {std::errc::not_connected, "NotConnected"},
      {std::errc::address_in_use, "AddrInUse"},
      {std::errc::address_not_available, "AddrNotAvailable"},
      {std::errc::network_down, "NetworkDown"},
      {std::errc::broken_pipe, "BrokenPipe"},
      {std::errc::file_exists, "AlreadyExists"},
      {std::errc::operation_would_block, "WouldBlock"},
      {std::errc::resource_unavailable_try_again, "WouldBlock"},
      {std::errc::not_a_directory, "NotADirectory"},
      {std::errc::is_a_directory, "IsADirectory"},
      {std::errc::directory_not_empty, "DirectoryNotEmpty"},
      {std::errc::read_only_file_system, "ReadOnlyFilesystem"},
      {std::errc::too_many_symbolic_link_levels, "FilesystemLoop"},
      {std::errc::invalid_argument, "InvalidInput"},
      {std::errc::timed_out, "TimedOut"},
      {std::errc::no_space_on_device, "StorageFull"},
      {std::errc::invalid_seek, "NotSeekable"},
      {std::errc::file_too_large, "FileTooLarge"},
      {std::errc::device_or_resource_busy, "ResourceBusy"},
      {std::errc::text_file_busy, "ExecutableFileBusy"},
      {std::errc::resource_deadlock_would_occur, "Deadlock"},
      {std::errc::cross_device_link, "CrossesDevices"},
      {std::errc::too_many_links, "TooManyLinks"},
      {std::errc::filename_too_long, "InvalidFilename"},
      {std::errc::argument_list_too_long, "ArgumentListTooLong"},
      {std::errc::interrupted, "Interrupted"},
      {std::errc::not_supported, "Unsupported"},
      {std::errc::not_enough_memory, "OutOfMemory"},
      {std::errc::operation_in_progress, "InProgress"},
      {std::errc::too_many_files_open, "TooManyOpenFiles"},
  }};
  if (!error) return "Other";
  // The copy into a std::string makes the comparisons below test the characters; name() returns a
  // C string, and comparing two of those would compare addresses.
  const std::string category = error.category().name();
  // Stream-level end of data (asio's misc category "eof").
  if (category == "asio.misc" && error.value() == 2) return "UnexpectedEof";
  // Only an unknown host counts as NotFound. Other resolver failures, such as a temporary one, say
  // nothing about whether the name exists.
  if (category == "getaddrinfo") return error.value() == EAI_NONAME ? "NotFound" : "Uncategorized";
  if (category == "asio.netdb" || category == "asio.addrinfo") {
    return error.value() == 1 /* host_not_found */ ? "NotFound" : "Uncategorized";
  }
  // Asio's own system category carries errno values but maps them to nothing.
  if (category == "asio.system") error = std::error_code(error.value(), std::system_category());
  const std::error_condition condition = error.default_error_condition();
  if (condition.category() == std::generic_category()) {
    // EDQUOT and ESTALE have no std::errc enumerator, so a table row can't name them and they are
    // compared by number.
    if (condition.value() == EDQUOT) return "QuotaExceeded";
    if (condition.value() == ESTALE) return "StaleNetworkFileHandle";
    if (condition.value() == EIO) return "InputOutputError";
  }
  for (const Row& row : kRows) {
    // Comparing an error_code with an errc goes through the category's equivalence, so a system
    // code matches its portable condition although the categories differ.
    if (error == row.errc) return row.name;
  }
  // A portable error without a row is Uncategorized, while a code its category doesn't map to the
  // generic one is Other.
  if (condition.category() == std::generic_category()) return "Uncategorized";
  return "Other";
}

MailError imap_error(MailErrorKind kind, std::string_view diagnostic) {
  return with_diagnostic(new_mail_error(kind), truncate_with_ellipsis(diagnostic, kDiagnosticLimit));
}

// The message text itself is the mark that is_mailbox_gone looks for. Both must use the same
// constant, and replacing the message later makes the error unrecognizable as a gone mailbox.
MailError mailbox_gone_error(MailError refusal) { return with_message(std::move(refusal), kMailboxGoneMessage); }

bool is_mailbox_gone(const MailError& error) { return error.message == kMailboxGoneMessage; }

// Class "ConnectionReset" in step "select" gives "imap.select.io.ConnectionReset".
MailError imap_io_error(std::string_view io_class, std::string_view step) {
  return imap_error(MailErrorKind::ImapUnavailable, fill(step, "io." + std::string(io_class)));
}

MailError imap_connection_lost_error(std::string_view step) {
  return imap_error(MailErrorKind::ImapUnavailable, fill(step, "connection_lost"));
}

// A timeout is reported as NetworkUnavailable, whereas a lost connection or an I/O error is
// ImapUnavailable.
MailError imap_timeout_error(std::string_view step) {
  return imap_error(MailErrorKind::NetworkUnavailable, fill(step, "timeout"));
}

// Looks for known phrases in the server's refusal text, lowercased first, so phrases in the table
// must be lower case. "Application-Specific Password required" gives AppPasswordRequired. Groups
// are tried in order and the first hit wins; text without a known phrase stays
// AuthenticationFailed.
MailErrorKind classify_login_refusal(std::string_view refusal_text) {
  std::string text(refusal_text);
  for (char& c : text) {
    // Folds ASCII letters only, so the result doesn't depend on the locale and UTF-8 bytes stay
    // intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Group {
    MailErrorKind kind;
    std::array<std::string_view, 6> phrases;
  };
  static constexpr std::array<Group, 3> kGroups = {{
      {MailErrorKind::AppPasswordRequired,
       {"application-specific password", "application specific password", "app password", "app-specific password",
        "application password", ""}},
      {MailErrorKind::MailAccessDisabledByProvider,
       {"imap access is disabled", "imap is disabled", "imap access disabled", "access to imap is disabled",
        "imap has been disabled", ""}},
      {MailErrorKind::PasswordSignInDisabled,
       {"basic authentication is disabled", "basic auth is disabled", "basic authentication has been disabled",
        "legacy authentication", "loginauthdisabled", "logindisabled"}},
  }};
  for (const Group& group : kGroups) {
    for (std::string_view phrase : group.phrases) {
      // An empty phrase is found in every text, so searching for one would select its group for
      // any refusal.
      if (!phrase.empty() && text.find(phrase) != std::string::npos) return group.kind;
    }
  }
  return MailErrorKind::AuthenticationFailed;
}

// `refusal` is the kind the caller wants for a NO reply and has no effect on other failures.
// Passing AuthenticationFailed marks the step as a login and lets the server's text choose a more
// precise kind.
MailError map_imap_error(const ImapFailure& failure, std::string_view step, MailErrorKind refusal) {
  switch (failure.kind) {
    case ImapFailure::Kind::Io:
      return imap_io_error(failure.io_class, step);
    case ImapFailure::Kind::Bad:
      return imap_error(MailErrorKind::MailboxStateInvalid, fill(step, "rejected_as_malformed"));
    case ImapFailure::Kind::No: {
      const MailErrorKind kind =
          refusal == MailErrorKind::AuthenticationFailed ? classify_login_refusal(failure.text) : refusal;
      return imap_error(kind, fill(step, "refused"));
    }
    case ImapFailure::Kind::ConnectionLost:
      return imap_connection_lost_error(step);
    case ImapFailure::Kind::Unparseable:
      return imap_error(MailErrorKind::MailboxStateInvalid, fill(step, "response_unparseable"));
    case ImapFailure::Kind::ArgumentInvalid:
      return imap_error(MailErrorKind::PolicyViolation, fill(step, "argument_rejected"));
    case ImapFailure::Kind::AppendNotAccepted:
      return imap_error(MailErrorKind::MailboxStateInvalid, fill(step, "append_not_accepted"));
  }
  // Reached only when the kind holds a value without a case above, since each case returns.
  return imap_error(MailErrorKind::Internal, fill(step, "unknown_failure"));
}

}  // namespace larkspine::mail::imap
