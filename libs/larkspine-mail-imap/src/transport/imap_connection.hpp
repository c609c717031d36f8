// The protocol layer over one connection: tags, command lines, responses.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "larkspine/mail/imap/errors.hpp"
#include "larkspine/mail/imap/response.hpp"
#include "larkspine/mail/policy/connection.hpp"

namespace larkspine::mail::imap {

using policy::Clock;

// Why reading or writing stopped.
struct StreamFailure {
  enum class Kind : std::uint8_t { Timeout, Closed, Io, Unparseable, TooLarge };
  Kind kind = Kind::Io;
  std::string io_class;
};

template <class T>
using StreamResult = std::expected<T, StreamFailure>;

// The MailError of a stream failure in a step: timeout, connection_lost,
// io.{class} (an unparseable response is io.InvalidData), response_too_large.
[[nodiscard]] MailError stream_failure_error(const StreamFailure& failure, std::string_view step);

class ImapConnection {
 public:
  explicit ImapConnection(policy::Connection connection) : connection_(std::move(connection)) {}

  // A new protocol session on the same stream: tags start again at A0001.
  void restart_tags() { next_tag_ = 1; }

  // Writes "<tag> <command>\r\n" with the next tag and returns the tag.
  [[nodiscard]] asio::awaitable<StreamResult<std::string>> send_command(std::string_view command,
                                                                        Clock::time_point deadline);
  [[nodiscard]] asio::awaitable<StreamResult<void>> write(std::string_view bytes, Clock::time_point deadline);
  [[nodiscard]] asio::awaitable<StreamResult<Response>> read_response(Clock::time_point deadline);

  // Every response, the awaited one included, is shown here first; a failure
  // ends the wait with that error.
  using ResponseVisitor = std::function<Result<void>(Response&)>;
  // Reads responses until the tagged completion of `tag` and returns it; with
  // until_continuation a continuation request ends the wait too. Completions
  // of other tags are passed over. A read failure is the step's stream failure.
  [[nodiscard]] asio::awaitable<Result<Response>> await_tagged(std::string_view tag, std::string_view step,
                                                               Clock::time_point deadline, ResponseVisitor visit = {},
                                                               bool until_continuation = false);

  // Bytes received and not yet read (they would be plaintext at a TLS upgrade).
  [[nodiscard]] std::size_t buffered_bytes() const { return connection_.buffered_bytes(); }
  [[nodiscard]] policy::Connection& stream() { return connection_; }
  // Size on the wire of the response read last.
  [[nodiscard]] std::size_t last_response_bytes() const { return last_response_bytes_; }

 private:
  policy::Connection connection_;
  std::uint32_t next_tag_ = 1;
  std::size_t last_response_bytes_ = 0;
};

[[nodiscard]] StreamFailure stream_failure_of(const policy::NetError& error);

}  // namespace larkspine::mail::imap
