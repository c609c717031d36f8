#pragma once

// Server processes started by test fixtures, tied to the test that started
// them: each runs in its own process group, gets a signal when the test process
// dies (an abort, a sanitizer report, a crash, a time-out kill), and never holds
// the test's standard streams, so a runner reading them is not kept waiting.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace larkspine::mail::policy::testing {

struct TiedStreams {
  // Descriptors for the child's standard streams; -1 means /dev/null.
  int in = -1;
  int out = -1;
  int err = -1;
};

// Forks and executes `argv` (argv[0] a path). The child leads a new process
// group and receives `death_signal` when the calling thread's process ends.
// Returns the child's pid, or -1 when it could not be started.
[[nodiscard]] pid_t spawn_tied_process(const std::vector<std::string>& argv, TiedStreams streams = {},
                                       int death_signal = SIGKILL);

// Ends the child's whole process group: SIGTERM, then SIGKILL once `grace` has
// passed, and reaps the child. Safe to call with -1.
void end_process_group(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace larkspine::mail::policy::testing
