#pragma once

// Fetching one whole message from the server for reading it. Each call opens
// its own session and logs out, also after a failure.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/flags.hpp>
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/pgpmime/open.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace larkspine::mail::desktop::imap_ops {

struct ReadFlags {
  Flags flags;               // as the server reported them, with \Seen added
  bool marked_seen = false;  // \Seen was added on the server by this read
};

struct ReadMessage {
  pgpmime::OpenedMessage opened;
  std::uint32_t uid_validity = 0;
  std::optional<ReadFlags> flags;  // none when the server did not report them
  // The server's INTERNALDATE, reported with the flags.
  std::optional<std::int64_t> internal_date;
};

// SELECT, the whole message, `open` on its bytes, then its flags; an unseen
// message gets \Seen added with +FLAGS, so flags that another client
// sets meanwhile are kept. A failure to open fails the read before any STORE.
// With `expected_uid_validity` the SELECT must report that value (not 0):
// otherwise the read fails before anything is fetched or changed.
using OpenRaw = std::function<Result<pgpmime::OpenedMessage>(const std::string& raw)>;

[[nodiscard]] asio::awaitable<Result<ReadMessage>> read_message(policy::ServerLogin login, policy::TlsTrust trust,
                                                                std::string mailbox,
                                                                std::optional<std::uint32_t> expected_uid_validity,
                                                                std::uint32_t uid, OpenRaw open);

// SELECT, the UIDVALIDITY check (0 or another value is refused before
// anything is fetched), then the whole message.
[[nodiscard]] asio::awaitable<Result<std::string>> fetch_message_checked(policy::ServerLogin login,
                                                                         policy::TlsTrust trust, std::string mailbox,
                                                                         std::uint32_t expected_uid_validity,
                                                                         std::uint32_t uid);

}  // namespace larkspine::mail::desktop::imap_ops
