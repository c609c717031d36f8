#pragma once

// Changing a selection of messages of one mailbox on one session: one guard,
// then one change per message in ascending UID order, then LOGOUT. Nothing
// is queued and the local store is not touched.

#include <larkspine/mail/core/error.hpp>
#include "model/changes.hpp"
#include "imap_ops/server_changes.hpp"
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace larkspine::mail::desktop::imap_ops {

// On a server without MOVE, the originals of this many copies are expunged
// (UID EXPUNGE, with UIDPLUS) before the next copy: a move cut off at any
// moment leaves at most this many messages in both mailboxes.
inline constexpr std::size_t kBulkExpungeChunk = 25;

// What a bulk move or flag change did: the UIDs changed, ascending, and the
// failure that cut it off after those (another client renamed or deleted a
// folder midway, the connection was lost); the rest of the selection was not
// changed.
struct BulkOutcome {
  std::vector<std::uint32_t> done;
  std::optional<MailError> stopped;
};

// 1..500 entries as sent (duplicates counted), none 0; the distinct UIDs ascending.
[[nodiscard]] Result<std::vector<std::uint32_t>> check_bulk_selection(std::span<const std::uint32_t> uids);

// The selection check on the updates' UIDs, then one update per distinct
// UID, ascending: the last one sent for a UID wins.
[[nodiscard]] Result<std::vector<BulkFlagsInput>> last_update_per_uid(std::span<const BulkFlagsInput> updates);

// `updates` as last_update_per_uid gives them. Stops at the first failing
// store; the messages before it keep their new flags. A message whose change
// the server answered without showing it done (gone, or not changeable), or
// whose look-up it refused, is passed over; refused for every message, the
// refusal is answered. A failure before anything changed is the answer;
// after some changed, it comes with them.
[[nodiscard]] asio::awaitable<Result<BulkOutcome>> set_flags_bulk(policy::ServerLogin login, policy::TlsTrust trust,
                                                                  std::optional<std::uint32_t> expected,
                                                                  std::string mailbox,
                                                                  std::vector<BulkFlagsInput> updates);

// `uids` as check_bulk_selection gives them. Answers none without connecting
// when the destination is the source; stops at the first failing move. A
// message whose move the server did not show done (gone), or whose move or
// look-up it refused, is passed over; refused for every message, the
// refusal is answered. A failure before anything moved is the answer; after
// some moved, it comes with them.
[[nodiscard]] asio::awaitable<Result<BulkOutcome>> move_bulk(policy::ServerLogin login, policy::TlsTrust trust,
                                                                 std::optional<std::uint32_t> expected,
                                                                 std::string mailbox, std::vector<std::uint32_t> uids,
                                                                 std::string destination,
                                                                 KnownMessageIds message_ids = {});

// To the Trash, or \Deleted in place (inside the Trash or without one); a
// message that fails, or that the server did not show deleted, is skipped
// and named in `failed`.
[[nodiscard]] asio::awaitable<Result<BulkDeleteResult>> delete_bulk(policy::ServerLogin login, policy::TlsTrust trust,
                                                                    std::optional<std::uint32_t> expected,
                                                                    std::string mailbox,
                                                                    std::vector<std::uint32_t> uids,
                                                                    KnownMessageIds message_ids = {});

}  // namespace larkspine::mail::desktop::imap_ops
