#pragma once

// The records a sync pass hands from the server work to the store: where the
// pass starts and the messages it fetched, parsed in memory.

#include <larkspine/mail/core/flags.hpp>
#include <larkspine/mail/mime/parse.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace larkspine::mail::desktop {

struct KeptMessage {
  std::uint32_t uid = 0;
  Flags flags;
  std::optional<std::int64_t> internal_date;
  mime::ParsedMessage parsed;
};

struct FetchedBatch {
  std::optional<std::uint32_t> highest_uid;
  std::uint32_t skipped_encrypted = 0;
  std::vector<KeptMessage> kept;
  // New UIDs beyond the batch's `limit` were left for a later pass.
  bool more = false;
  // The connection broke while the bodies came in.
  bool interrupted = false;
};

// Where the first pass of a session starts, from the SELECT.
struct SyncStart {
  std::uint32_t uid_validity = 0;
  // None when the mailbox is empty: nothing to fetch.
  std::optional<std::uint32_t> first_uid;
  // The row's last UID, forgotten when the UIDVALIDITY changed.
  std::optional<std::uint32_t> last_uid;
  // The SELECT counted messages from first_uid up: EXISTS above 0 and a
  // UIDNEXT past first_uid (or none sent).
  bool counted_new = false;
};

// The mailbox row as a pass starts from it.
struct PassStart {
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> last_uid;
};

}  // namespace larkspine::mail::desktop
