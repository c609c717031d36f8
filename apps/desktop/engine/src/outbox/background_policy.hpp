#pragma once

// The timing and the bounds of the background work, in one place: how often
// the background task ticks, how long a send may hang before it is given up,
// how much one drain sends and how long a failed send waits to be tried again.

#include <cstdint>

namespace larkspine::mail::desktop::background_policy {

// Each tick of the background task counts as this many seconds towards
// `sync_interval_secs`.
inline constexpr std::uint64_t kTickSeconds = 15;

// A send left in Sending this long is settled by how far it got.
inline constexpr std::int64_t kStaleSendSeconds = 900;
// A running send's claim is written again before a judgement of stale sends
// once it is this old (or the clock went back): well before it could be stale.
inline constexpr std::int64_t kRunningClaimRefreshSeconds = 300;
// The most rows one drain claims and submits.
inline constexpr std::uint32_t kRoundsPerDrain = 20;

// The wait after an attempt that delivered nothing, or that left recipients
// temporarily refused: kRetryBaseSeconds x 2^min(attempts, kRetryDoublings),
// at most kRetryCapSeconds.
inline constexpr std::int64_t kRetryBaseSeconds = 60;
inline constexpr std::uint32_t kRetryDoublings = 6;
inline constexpr std::int64_t kRetryCapSeconds = 3600;

}  // namespace larkspine::mail::desktop::background_policy
