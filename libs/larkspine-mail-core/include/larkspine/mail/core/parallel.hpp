// Running independent steps of a batch on a few threads at once: CPU work
// (parsing, sealing) on many messages, so that a batch costs a fraction of
// its serial time. The caller takes part and returns once every step ended.
#pragma once

#include <cstddef>
#include <functional>

namespace larkspine::mail {

// Threads a batch uses at most, the caller's included.
inline constexpr std::size_t kParallelWorkers = 4;
// Below this many steps a batch runs on the caller's thread alone: a
// thread costs more than a few steps.
inline constexpr std::size_t kParallelMinSteps = 16;

// Calls step(i) once for every i in [0, count), each call on one thread and
// in no given order; the steps must not depend on each other. The caller's
// thread takes steps too (all of them when no thread can be started), so the
// call never waits for a step nobody runs. An exception thrown by a step is
// rethrown here once all steps ended (the first one; the steps not started
// by then are left out).
void for_each_in_parallel(std::size_t count, const std::function<void(std::size_t)>& step,
                          std::size_t workers = kParallelWorkers);

}  // namespace larkspine::mail
