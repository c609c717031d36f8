/*
 * Sends tagged command lines over one connection and assembles the incoming lines and literals
 * into parsed responses. A caller passes the tag returned by send_command to await_tagged, which
 * calls read_response until that command completes. Network errors become a StreamFailure first
 * and a MailError only once the step is known. The tag counter and the size of the last response
 * are kept between calls.
 */
#include "transport/imap_connection.hpp"

#include <cstdio>

#include "larkspine/crypto/secret_bytes.hpp"

namespace larkspine::mail::imap {

// Only the Io kind carries a class name; the other kinds are fully described by the kind itself.
StreamFailure stream_failure_of(const policy::NetError& error) {
  using policy::NetFailure;
  switch (error.failure) {
    case NetFailure::Timeout:
      return {StreamFailure::Kind::Timeout, {}};
    case NetFailure::Closed:
    case NetFailure::NotConnected:
      return {StreamFailure::Kind::Closed, {}};
    case NetFailure::LineTooLong:
      return {StreamFailure::Kind::TooLarge, {}};
    default:
      return {StreamFailure::Kind::Io, std::string(io_error_class_name(error.code))};
  }
}

MailError stream_failure_error(const StreamFailure& failure, std::string_view step) {
  switch (failure.kind) {
    case StreamFailure::Kind::Timeout:
      return imap_timeout_error(step);
    case StreamFailure::Kind::Closed:
      return imap_connection_lost_error(step);
    case StreamFailure::Kind::Io:
      return imap_io_error(failure.io_class, step);
    case StreamFailure::Kind::Unparseable:
      return imap_io_error("InvalidData", step);
    case StreamFailure::Kind::TooLarge:
      return imap_error(MailErrorKind::MailboxStateInvalid, "imap." + std::string(step) + ".response_too_large");
  }
  return imap_io_error("Other", step);
}

asio::awaitable<StreamResult<std::string>> ImapConnection::send_command(std::string_view command,
                                                                        Clock::time_point deadline) {
  char tag[8];
  // The letter, four digits and the terminator take 6 of the 8 bytes, and the modulo keeps the
  // number within four digits.
  std::snprintf(tag, sizeof tag, "A%04u", static_cast<unsigned>(next_tag_ % 10000));
  // The counter runs from 1 to 10000, and 10000 prints as A0000 before it returns to 1. Tags thus
  // repeat after 10000 commands. The step is taken before the write, so a failed write still uses
  // up its tag.
  next_tag_ = next_tag_ % 10000 + 1;
  std::string line;
  // Five bytes of tag, one space and CRLF make the 8. Reserving the full length avoids
  // reallocation while appending, which would leave a copy of the password in freed memory that
  // the wipe below can't reach.
  line.reserve(command.size() + 8);
  line += tag;
  line += ' ';
  line += command;
  line += "\r\n";
  auto written = co_await write(line, deadline);
  // A LOGIN line carries the password.
  ::larkspine::crypto::wipe(line);
  if (!written) co_return std::unexpected(written.error());
  co_return std::string(tag);
}

asio::awaitable<StreamResult<void>> ImapConnection::write(std::string_view bytes, Clock::time_point deadline) {
  auto written = co_await connection_.write_all(bytes, deadline);
  if (!written) co_return std::unexpected(stream_failure_of(written.error()));
  co_return StreamResult<void>{};
}

// A response may span several lines joined by literals. After each line the assembler either
// reports a literal's size, and that many raw bytes are read before the next line, or reports
// none, which ends the response.
asio::awaitable<StreamResult<Response>> ImapConnection::read_response(Clock::time_point deadline) {
  ResponseAssembler assembler;
  for (;;) {
    auto line = co_await connection_.read_line(kMaxLineBytes + 2, deadline);
    if (!line) co_return std::unexpected(stream_failure_of(line.error()));
    auto literal = assembler.add_line(*line);
    if (!literal) co_return std::unexpected(StreamFailure{StreamFailure::Kind::TooLarge, {}});
    if (!*literal) break;
    // A zero-length literal has no bytes to fetch, but the response still continues on the next
    // line.
    if (**literal == 0) continue;
    auto data = co_await connection_.read_exact(**literal, deadline);
    if (!data) co_return std::unexpected(stream_failure_of(data.error()));
    assembler.add_literal(*data);
  }
  const std::string raw = assembler.take();
  // Set before parsing, so it also covers a response that fails to parse; a failed read leaves the
  // earlier size in place.
  last_response_bytes_ = raw.size();
  auto parsed = parse_response(raw);
  if (!parsed) co_return std::unexpected(StreamFailure{StreamFailure::Kind::Unparseable, {}});
  co_return std::move(*parsed);
}

// The deadline is one point in time for the whole wait, so a stream of untagged responses can't
// extend it. A NO or BAD completion is also returned as a value, so the caller must check the
// status.
asio::awaitable<Result<Response>> ImapConnection::await_tagged(std::string_view tag, std::string_view step,
                                                               Clock::time_point deadline, ResponseVisitor visit,
                                                               bool until_continuation) {
  for (;;) {
    auto response = co_await read_response(deadline);
    if (!response) co_return std::unexpected(stream_failure_error(response.error(), step));
    // The visitor gets a mutable response and may take data out of it, but it must leave the tag
    // of a completion intact, because the checks below still read it.
    if (visit) {
      if (auto seen = visit(*response); !seen) co_return std::unexpected(std::move(seen.error()));
    }
    if (until_continuation && std::holds_alternative<ContinuationRequest>(*response)) co_return std::move(*response);
    const auto* status = std::get_if<StatusResponse>(&*response);
    if (status != nullptr && status->tag && *status->tag == tag) co_return std::move(*response);
  }
}

}  // namespace larkspine::mail::imap
