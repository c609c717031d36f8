// Merging the local search index after a sync that wrote much of it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>

#include "larkspine/mail/store/handles.hpp"

namespace larkspine::mail::desktop {

// A sync that stored at least this many messages leaves the index worth
// merging: more than the largest single pass (200), so a catch-up of many
// passes, and every first sync of a mailbox.
inline constexpr std::uint32_t kMergeIndexAfterStoredMessages = 500;

// Whether a sync that stored `stored` messages into a mailbox (never synced
// before when `first_sync`) is followed by a merge of the index.
[[nodiscard]] bool search_index_merge_due(std::uint32_t stored, bool first_sync);

// When due, starts merging the index into one segment on the caller's
// executor and returns at once. The merge runs in steps that each hold the
// database a short time, with a pause between them for the commands; one
// merge per database at a time (a later one would find nothing more to do).
asio::awaitable<void> merge_search_index_after_sync(const store::MessagesStore& messages, std::uint32_t stored,
                                                    bool first_sync);

}  // namespace larkspine::mail::desktop
