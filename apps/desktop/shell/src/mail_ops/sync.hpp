#pragma once

// One synchronisation pass of a server mailbox into the message cache: the
// messages that arrived since the last pass, oldest first, at most `limit`.
// It only adds; nothing on the server is changed.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/engine.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

struct MailboxSyncResult {
  std::uint32_t stored = 0;
  std::uint32_t skipped_encrypted = 0;
  bool uid_validity_changed = false;
  std::optional<std::uint32_t> last_uid;
};

namespace mail_ops {

// The first UID of a pass without a last UID: 2 × limit (50..500) below UIDNEXT, at least 1.
[[nodiscard]] std::uint32_t sync_window_start(std::uint32_t uid_next, std::uint32_t limit);

[[nodiscard]] asio::awaitable<Result<MailboxSyncResult>> sync_mailbox(state::AppState& state, ServerTrust trust,
                                                                      const AccountView& account, SecretText secret,
                                                                      std::string mailbox, std::uint32_t limit,
                                                                      std::int64_t now);

}  // namespace mail_ops

[[nodiscard]] std::string mailbox_sync_result_to_json(const MailboxSyncResult& result);

}  // namespace larkspine::mail::desktop
