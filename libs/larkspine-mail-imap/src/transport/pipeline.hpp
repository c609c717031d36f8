// Several commands in flight on one session: each command line goes out at
// once, and the answers are read as they come. Every response goes to the
// command it belongs to: a tagged completion by its tag, an untagged FETCH by
// its UID (the server may interleave the FETCH answers of two commands), any
// other untagged response to the oldest command in flight.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/imap/runner.hpp"
#include "larkspine/mail/imap/session.hpp"
#include "transport/collector.hpp"

namespace larkspine::mail::imap {

class CommandPipeline {
 public:
  explicit CommandPipeline(ImapSession& session) : session_(session) {}

  struct Completion {
    std::size_t key = 0;
    Result<CommandResponses> responses;
  };

  // Sends the command under a deadline of its own (now + timeout); `uids`
  // are the UIDs whose FETCH responses belong to it. A write failure is the
  // command's error, returned at once (nothing is left in flight for it).
  [[nodiscard]] asio::awaitable<Result<void>> send(std::string_view command, std::string_view operation,
                                                   MailErrorKind refusal, std::chrono::milliseconds timeout,
                                                   std::vector<std::uint32_t> uids, std::size_t key);
  // Reads until one command completes or fails, and returns it. Only with
  // commands in flight.
  [[nodiscard]] asio::awaitable<Completion> next();

  [[nodiscard]] std::size_t in_flight() const { return in_flight_.size(); }
  // Set once reading or writing failed: the connection is of no further use.
  [[nodiscard]] bool stream_failed() const { return stream_failed_; }

 private:
  struct Command {
    std::string tag;
    std::size_t key;
    policy::Clock::time_point deadline;
    std::vector<std::uint32_t> uids;  // ascending
    ResponseCollector collector;
  };

  [[nodiscard]] std::size_t owner_of(const Response& response) const;

  ImapSession& session_;
  std::deque<Command> in_flight_;  // in the order sent
  bool stream_failed_ = false;
};

}  // namespace larkspine::mail::imap
