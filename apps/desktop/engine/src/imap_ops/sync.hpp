#pragma once

// Synchronisation of a server mailbox into the message cache in passes: each
// pass takes the messages that arrived since the last one, oldest first, at
// most `limit`. It only adds; nothing on the server is changed.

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
  // Passes run in the session (not part of the answer).
  std::uint32_t passes = 0;
};

namespace mail_ops {

// The first UID of a pass without a last UID: 2 × limit (50..500) below UIDNEXT, at least 1.
[[nodiscard]] std::uint32_t sync_window_start(std::uint32_t uid_next, std::uint32_t limit);

// How far one sync goes.
//  - OnePass: one pass; its messages are stored after LOGOUT.
//  - Newest: passes in one session until none is left for a later pass. Each
//    pass keeps the UIDs a pass of its own would keep and is stored before
//    the next one is fetched; the last one is stored after LOGOUT. The
//    result adds up the passes; a failed pass fails the sync, and the passes
//    before it stay stored.
enum class SyncReach : std::uint8_t { OnePass, Newest };

[[nodiscard]] asio::awaitable<Result<MailboxSyncResult>> sync_mailbox(state::AppState& state, ServerTrust trust,
                                                                      const AccountView& account, SecretText secret,
                                                                      std::string mailbox, std::uint32_t limit,
                                                                      std::int64_t now,
                                                                      SyncReach reach = SyncReach::OnePass);

}  // namespace mail_ops

[[nodiscard]] std::string mailbox_sync_result_to_json(const MailboxSyncResult& result);

}  // namespace larkspine::mail::desktop
