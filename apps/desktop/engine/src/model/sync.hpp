#pragma once

// What one synchronisation of a server mailbox into the store gives, and how
// far it goes.

#include <cstdint>
#include <optional>

namespace larkspine::mail::desktop {

struct MailboxSyncResult {
  std::uint32_t stored = 0;
  std::uint32_t skipped_encrypted = 0;
  bool uid_validity_changed = false;
  std::optional<std::uint32_t> last_uid;
  // Passes run in the session (not part of the answer).
  std::uint32_t passes = 0;
};

// How far one sync goes.
//  - OnePass: one pass; its messages are stored after LOGOUT.
//  - Newest: passes in one session until none is left for a later pass. Each
//    pass keeps the UIDs a pass of its own would keep and is stored before
//    the next one is fetched; the last one is stored after LOGOUT. The
//    result adds up the passes; a failed pass fails the sync, and the passes
//    before it stay stored.
enum class SyncReach : std::uint8_t { OnePass, Newest };

}  // namespace larkspine::mail::desktop
