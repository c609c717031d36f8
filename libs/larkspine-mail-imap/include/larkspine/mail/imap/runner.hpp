// One IMAP command from its line to its tagged completion, every response
// collected into one record.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/flags.hpp"
#include "larkspine/mail/imap/response.hpp"
#include "larkspine/mail/imap/session.hpp"

namespace larkspine::mail::imap {

// At most this many responses per command, the tagged completion included.
inline constexpr std::size_t kMaxResponsesPerCommand = 1'000'000;
// At most this many response bytes per command: a few whole messages' worth.
inline constexpr std::size_t kMaxBytesPerCommand = 256u * 1024 * 1024;

struct ImapListEntry {
  std::string name;
  std::vector<std::string> attributes;
  std::optional<char> delimiter;
  SpecialUse special_use = SpecialUse::Custom;
};

struct CommandResponses {
  std::optional<std::uint64_t> highest_modseq;
  std::vector<ImapListEntry> list_entries;
  std::vector<FetchedItem> fetches;
  std::vector<std::uint32_t> search_uids;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> returned_uid;
  std::uint32_t exists = 0;
  // Untagged EXPUNGE and VANISHED responses: messages the server reported removed.
  std::uint32_t expunged = 0;
  // The sequence numbers of the EXPUNGE responses, in the order they came,
  // and the UID sets of the VANISHED ones.
  std::vector<std::uint32_t> expunged_sequences;
  std::vector<std::string> vanished;
  bool read_only = false;
};

// The LIST conversion (special use from the name and the attributes).
[[nodiscard]] ImapListEntry list_entry_from(ListData data);
// Applies a response code to what has been collected.
void apply_response_code(const ResponseCode& code, CommandResponses& responses);

[[nodiscard]] asio::awaitable<Result<CommandResponses>> run_imap_command(ImapSession& session, std::string_view command,
                                                                         std::string_view operation,
                                                                         MailErrorKind refusal,
                                                                         std::chrono::milliseconds timeout);

// Collects the responses of the command with `tag`; every read is bounded by `deadline`.
[[nodiscard]] asio::awaitable<Result<CommandResponses>> collect_command_responses(ImapSession& session,
                                                                                  std::string_view tag,
                                                                                  std::string_view operation,
                                                                                  MailErrorKind refusal,
                                                                                  policy::Clock::time_point deadline);

}  // namespace larkspine::mail::imap
