#pragma once

// The server half of synchronising a mailbox into the message cache in
// passes: the SELECT that says where a pass starts, the listing of the new
// UIDs, and the fetch of one pass's new messages, oldest first, at most
// `limit`. Nothing on the server is changed and nothing is stored here.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/imap/session.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/sync_batch.hpp"

namespace larkspine::mail::desktop::imap_ops {

// The first UID of a pass without a last UID: 2 × limit (50..500) below UIDNEXT, at least 1.
[[nodiscard]] std::uint32_t sync_window_start(std::uint32_t uid_next, std::uint32_t limit);

// The UID after `last_uid`, or `last_uid` itself when it is the highest one.
[[nodiscard]] std::uint32_t next_uid(std::uint32_t last_uid);

// SELECT; the stored last UID is forgotten when the UIDVALIDITY changed.
// Without a last UID the pass starts one window below UIDNEXT, found from
// the highest UID when the server sends no UIDNEXT.
[[nodiscard]] asio::awaitable<Result<SyncStart>> select_for_sync(imap::ImapSession& session, const std::string& mailbox,
                                                                 std::optional<std::uint32_t> stored_uid_validity,
                                                                 std::optional<std::uint32_t> last_uid,
                                                                 std::uint32_t limit);

// The new UIDs of the selected mailbox, listed once for a whole session's
// passes by one UID SEARCH: those from `first` up and above `last_uid`,
// ascending. When the search answers nothing although the SELECT counted
// messages from `first` up (`counted_new`), a UID FETCH lists them instead.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint32_t>>> list_new_uids(imap::ImapSession& session,
                                                                                std::uint32_t first,
                                                                                std::optional<std::uint32_t> last_uid,
                                                                                bool counted_new);

// One pass: the lowest `limit` of the listed UIDs from `first` up, their
// metadata and bodies, parsed in memory; `more` when listed UIDs are left
// beyond them.
[[nodiscard]] asio::awaitable<Result<FetchedBatch>> fetch_batch(imap::ImapSession& session,
                                                                std::span<const std::uint32_t> listed,
                                                                std::uint32_t first, std::uint32_t limit);

}  // namespace larkspine::mail::desktop::imap_ops
