#pragma once

// Give-up times of the tests, stretched by the build's factor. Under
// ThreadSanitizer every thread runs several times slower, so a wait with ample
// room in the other builds would run out there; the build sets the factor
// (LARKSPINE_TEST_WAIT_SCALE) and scales each test's CTest time-out alike.

#include <chrono>

namespace larkspine::testing {

#ifdef LARKSPINE_TEST_WAIT_SCALE
inline constexpr int kWaitScale = LARKSPINE_TEST_WAIT_SCALE;
#else
inline constexpr int kWaitScale = 1;
#endif

// How many rounds a long repeated case (a kill test's kills) runs in this
// build: `count` over the factor, at least one, so that the slow build keeps
// every check of the case at the cost of fewer rounds.
[[nodiscard]] constexpr int scaled_rounds(int count) { return count / kWaitScale > 0 ? count / kWaitScale : 1; }

// `wait` as this build's tests should wait for it.
template <class Rep, class Period>
[[nodiscard]] constexpr std::chrono::duration<Rep, Period> scaled_wait(std::chrono::duration<Rep, Period> wait) {
  return wait * kWaitScale;
}

}  // namespace larkspine::testing
