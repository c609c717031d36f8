#pragma once

// Pieces shared by the commands that open a message from the server.

#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/pgpmime/open.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail::desktop::commands {

// The opened message as message_get answers it.
struct MessageDetail {
  std::uint32_t uid = 0;
  pgpmime::OpenedMessage opened;
  std::uint32_t uid_validity = 0;
  bool flagged = false;
};

// The 18 keys of the message view, in order.
[[nodiscard]] std::string message_detail_to_json(const MessageDetail& detail);

// The account's OpenPGP engine, or none (logged as `failure_event`): mail
// that needs no key can still be read.
[[nodiscard]] std::optional<LoadedPgpEngine> optional_pgp_engine(state::AppState& state, const AccountView& account,
                                                                 std::string_view failure_event);

}  // namespace larkspine::mail::desktop::commands
