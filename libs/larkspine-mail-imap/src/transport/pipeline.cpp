/*
 * Keeps several commands in flight on one session and sorts the mixed responses back to them. send
 * writes a command and queues it; next reads until one command completes or fails and returns that
 * outcome with the caller's key. The queue stays in send order, so index 0 is the oldest command.
 * stream_failed_ records that a write or read on the shared stream has failed.
 */
#include "transport/pipeline.hpp"

#include <algorithm>

#include "larkspine/mail/imap/errors.hpp"
#include "transport/imap_connection.hpp"

namespace larkspine::mail::imap {

asio::awaitable<Result<void>> CommandPipeline::send(std::string_view command, std::string_view operation,
                                                    MailErrorKind refusal, std::chrono::milliseconds timeout,
                                                    std::vector<std::uint32_t> uids, std::size_t key) {
  // The deadline is set before the write, so the time spent sending counts against the command's
  // timeout.
  const policy::Clock::time_point deadline = policy::deadline_after(timeout);
  auto tag = co_await session_.connection().send_command(command, deadline);
  // A command that couldn't be written is not queued, so its failure is reported here and next
  // never returns a completion for it.
  if (!tag) {
    stream_failed_ = true;
    co_return std::unexpected(logged_command_error(stream_failure_error(tag.error(), operation)));
  }
  // owner_of uses a binary search on these, which needs them sorted.
  std::sort(uids.begin(), uids.end());
  in_flight_.push_back(Command{std::move(*tag), key, deadline, std::move(uids), ResponseCollector(operation, refusal)});
  co_return Result<void>{};
}

// A tagged status goes to the command with that tag and a FETCH to the first command that asked
// for its UID; anything else falls to the oldest. With UIDs {3, 9} and {5} in flight, a FETCH for
// UID 5 gives index 1.
std::size_t CommandPipeline::owner_of(const Response& response) const {
  if (const auto* status = std::get_if<StatusResponse>(&response); status != nullptr && status->tag) {
    for (std::size_t i = 0; i < in_flight_.size(); ++i) {
      if (in_flight_[i].tag == *status->tag) return i;
    }
    return 0;  // a completion of no command in flight: counted, then passed over
  }
  if (const auto* fetch = std::get_if<FetchData>(&response); fetch != nullptr && fetch->item.uid) {
    for (std::size_t i = 0; i < in_flight_.size(); ++i) {
      if (std::binary_search(in_flight_[i].uids.begin(), in_flight_[i].uids.end(), *fetch->item.uid)) return i;
    }
  }
  return 0;
}

// Needs at least one command in flight, because the first entry is read without a check for an
// empty queue.
asio::awaitable<CommandPipeline::Completion> CommandPipeline::next() {
  ImapConnection& connection = session_.connection();
  for (;;) {
    // The read waits no longer than the earliest deadline in flight.
    std::size_t earliest = 0;
    // The strict comparison lets the older command win when deadlines are equal.
    for (std::size_t i = 1; i < in_flight_.size(); ++i) {
      if (in_flight_[i].deadline < in_flight_[earliest].deadline) earliest = i;
    }
    if (policy::Clock::now() >= in_flight_[earliest].deadline) {
      // Moved out before the erase, since its key and operation name are still needed for the
      // completion.
      Command expired = std::move(in_flight_[earliest]);
      in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(earliest));
      co_return Completion{expired.key,
                           std::unexpected(logged_command_error(imap_timeout_error(expired.collector.operation())))};
    }
    auto response = co_await connection.read_response(in_flight_[earliest].deadline);
    if (!response) {
      // The stream is broken: the command waited on first takes the failure.
      stream_failed_ = true;
      // Only this command is removed; the others stay queued.
      Command failed = std::move(in_flight_[earliest]);
      in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(earliest));
      co_return Completion{
          failed.key,
          std::unexpected(logged_command_error(stream_failure_error(response.error(), failed.collector.operation())))};
    }
    const std::size_t owner = owner_of(*response);
    Command& command = in_flight_[owner];
    // The response counts against its owner's limits even if it is a completion, so going over a
    // limit fails the command before its status is looked at.
    if (auto added = command.collector.add(*response, connection.last_response_bytes()); !added) {
      Command failed = std::move(command);
      in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(owner));
      co_return Completion{failed.key, std::unexpected(logged_command_error(std::move(added.error())))};
    }
    const auto* status = std::get_if<StatusResponse>(&*response);
    // The tag is compared again because owner_of also gives index 0 for a completion of an unknown
    // tag, which must not finish the oldest command.
    if (status == nullptr || !status->tag || *status->tag != command.tag) continue;
    // `command` refers into the queue and is invalid after the erase, so the entry is moved out
    // first. `status` points into the local response and stays valid.
    Command done = std::move(command);
    in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(owner));
    co_return Completion{done.key, std::move(done.collector).finish(*status)};
  }
}

}  // namespace larkspine::mail::imap
